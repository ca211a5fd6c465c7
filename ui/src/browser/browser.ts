// The preview browser's state: the shown address, the frame's source, the
// recent addresses, and the development servers found on this computer.
// Project files come through the preview scheme, whose token and root the
// program gives; the frame itself belongs to the panel.
import { errorText } from '../bridge';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import type { KeyValueStore } from '../prefs';
import { fieldsOf, listOf, Observable } from '../views/observable';
import { ONLY_LOCAL, addressText, parseAddress, previewUrl, readBrowserSettings, readRecent, rememberAddress, type Recent } from './address';

export interface DevServer {
  name: string;
  port: number;
}

// Ports that development servers commonly take, probed besides the
// project's registered services.
export const COMMON_DEV_PORTS: readonly number[] = [3000, 3001, 4173, 4200, 5000, 5173, 8000, 8080];

export interface BrowserDeps {
  call: Call;
  store: KeyValueStore;
  projectFolder: () => string | null;
}

function readService(value: unknown): DevServer | null {
  const fields = fieldsOf(value);
  return typeof fields?.name === 'string' && typeof fields.port === 'number' ? { name: fields.name, port: fields.port } : null;
}

export class PreviewBrowser extends Observable {
  address = '';
  // What the frame shows; null before the first page.
  source: string | null = null;
  // Raised by each load, so the same source loads again.
  loads = 0;
  error: string | null = null;
  recent: Recent[];
  servers: DevServer[] = [];
  private token: string | null = null;
  private rootFor: string | null | undefined = undefined;

  constructor(private readonly deps: BrowserDeps) {
    super();
    this.recent = readRecent(deps.store);
  }

  // The first showing opens the default address, or the project's own page.
  async opened(): Promise<void> {
    const settings = readBrowserSettings(this.deps.store);
    const detecting = settings.detectServers ? this.detectServers() : Promise.resolve();
    if (this.source === null) await this.go(settings.defaultAddress);
    await detecting;
  }

  async go(text: string): Promise<void> {
    const address = parseAddress(text);
    this.error = null;
    if (!address) {
      this.error = ONLY_LOCAL;
      this.changed();
      return;
    }
    this.address = addressText(address);
    try {
      this.source = address.kind === 'web' ? address.url : previewUrl(await this.previewToken(), address.path);
    } catch (error) {
      this.error = errorText(error);
      this.changed();
      return;
    }
    this.loads += 1;
    this.recent = rememberAddress(this.deps.store, this.address, this.address);
    this.changed();
  }

  reload(): void {
    if (this.source === null) return;
    this.loads += 1;
    this.changed();
  }

  // The frame tells its page's title when it may read it.
  titled(title: string): void {
    if (title.trim() === '' || this.address === '') return;
    this.recent = rememberAddress(this.deps.store, this.address, title.trim());
    this.changed();
  }

  async detectServers(): Promise<void> {
    const { call, projectFolder } = this.deps;
    try {
      const services = listOf(await call('services_list', { cwd: projectFolder() }), readService);
      const ports = [...new Set([...services.map((service) => service.port), ...COMMON_DEV_PORTS])];
      const open = await call('dev_servers_probe', { ports });
      if (!Array.isArray(open)) throw new Error(UNREADABLE_ANSWER);
      this.servers = open
        .filter((port): port is number => typeof port === 'number')
        .map((port) => ({ name: services.find((service) => service.port === port)?.name ?? `localhost:${port}`, port }));
    } catch (error) {
      this.servers = [];
      this.error = errorText(error);
    }
    this.changed();
  }

  // The token once per start of the program; the root again whenever the
  // window's project changed, so the preview serves that project only.
  private async previewToken(): Promise<string> {
    const { call, projectFolder } = this.deps;
    const project = projectFolder();
    if (this.rootFor !== project) {
      if (project !== null) {
        await call('set_workspace_root', { path: project });
        await call('preview_set_root', { root: project });
      }
      this.rootFor = project;
    }
    if (this.token === null) {
      const token = await call('preview_token');
      if (typeof token !== 'string' || token === '') throw new Error(UNREADABLE_ANSWER);
      this.token = token;
    }
    return this.token;
  }
}
