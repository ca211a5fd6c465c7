// Claude profiles: the ways of running Claude Code the user keeps here
// (Settings → General). The program stores none; each Claude call carries
// the chosen one.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { readJson, writeJson, type KeyValueStore } from '../prefs';
import { fieldsOf, Observable } from '../views/observable';
import { randomUuid } from '../uuid';
import type { ClaudeProfile } from './events';

export const PROFILES_KEY = 'corvandel.simple.claudeProfiles';

// Claude Code as installed, with its own configuration folder: what Claude
// chats run under while the user keeps no profile.
export const INSTALLED_CLAUDE: ClaudeProfile = { id: 'installed', name: 'Claude Code', executablePath: 'claude', args: [], configDir: null };

function readProfile(value: unknown): ClaudeProfile | null {
  const fields = fieldsOf(value);
  if (fields === null) return null;
  const { id, name, executablePath, args, configDir } = fields;
  if (typeof id !== 'string' || typeof name !== 'string' || typeof executablePath !== 'string') return null;
  return {
    id,
    name,
    executablePath,
    args: Array.isArray(args) ? args.filter((arg): arg is string => typeof arg === 'string') : [],
    configDir: typeof configDir === 'string' && configDir.trim() !== '' ? configDir : null,
  };
}

export interface ProfileTest {
  ok: boolean;
  text: string;
}

export class ClaudeProfiles extends Observable {
  profiles: ClaudeProfile[];
  // The profile new chats take, and the agent list describes.
  selectedId: string | null;
  readonly tests = new Map<string, ProfileTest | 'testing'>();

  constructor(
    private readonly store: KeyValueStore,
    private readonly call: Call,
  ) {
    super();
    const stored = fieldsOf(readJson(store, PROFILES_KEY)) ?? {};
    this.profiles = Array.isArray(stored.profiles)
      ? stored.profiles.map(readProfile).filter((profile): profile is ClaudeProfile => profile !== null)
      : [];
    this.selectedId = typeof stored.selected === 'string' && this.byId(stored.selected) ? stored.selected : (this.profiles[0]?.id ?? null);
  }

  byId(id: string | null): ClaudeProfile | null {
    return this.profiles.find((profile) => profile.id === id) ?? null;
  }

  get selected(): ClaudeProfile | null {
    return this.byId(this.selectedId);
  }

  // The profile a chat's Claude runs under: its own, else the chosen one,
  // else Claude Code as installed when there are none.
  forChat(id: string | null): ClaudeProfile | null {
    return this.byId(id) ?? this.selected ?? (this.profiles.length === 0 ? INSTALLED_CLAUDE : null);
  }

  add(): ClaudeProfile {
    const profile: ClaudeProfile = { id: randomUuid(), name: this.profiles.length === 0 ? 'Default' : 'New profile', executablePath: 'claude', args: [], configDir: null };
    this.profiles = [...this.profiles, profile];
    this.selectedId ??= profile.id;
    this.save();
    return profile;
  }

  update(id: string, change: Partial<Omit<ClaudeProfile, 'id'>>): void {
    this.profiles = this.profiles.map((profile) => (profile.id === id ? { ...profile, ...change } : profile));
    this.tests.delete(id);
    this.save();
  }

  remove(id: string): void {
    this.profiles = this.profiles.filter((profile) => profile.id !== id);
    if (this.selectedId === id) this.selectedId = this.profiles[0]?.id ?? null;
    this.save();
  }

  select(id: string): void {
    if (this.byId(id) === null) return;
    this.selectedId = id;
    this.save();
  }

  // Asks Claude Code through the program whether the profile is signed in.
  async test(id: string): Promise<void> {
    const profile = this.byId(id);
    if (profile === null || this.tests.get(id) === 'testing') return;
    this.tests.set(id, 'testing');
    this.changed();
    let outcome: ProfileTest;
    try {
      const answer = await this.call('chat_claude_profile_test', { profile });
      outcome = { ok: true, text: typeof answer === 'string' ? answer : 'The profile works.' };
    } catch (error) {
      outcome = { ok: false, text: errorText(error) };
    }
    if (this.byId(id) !== null) this.tests.set(id, outcome);
    this.changed();
  }

  private save(): void {
    writeJson(this.store, PROFILES_KEY, { profiles: this.profiles, selected: this.selectedId });
    this.changed();
  }
}
