import { describe, expect, it } from 'vitest';
import { CATEGORIES, visibleCategories } from './categories';

const everything = new Set(CATEGORIES.map((entry) => entry.id));
const ids = (advancedMode: boolean, hasProject: boolean, built: ReadonlySet<string> = everything) =>
  visibleCategories({ advancedMode, hasProject, built }).map((entry) => entry.id);

describe('settings categories', () => {
  it('offers only the always-shown categories outside advanced mode, in order', () => {
    expect(ids(false, true)).toEqual(['general', 'agents', 'memory', 'appearance', 'keyboard', 'about']);
  });

  it('adds the advanced ones in advanced mode, the project ones only with a project', () => {
    const withProject = ids(true, true);
    expect(withProject).toHaveLength(CATEGORIES.length);
    expect(withProject.slice(-6)).toEqual(['model-routing', 'failover', 'workflows', 'analytics', 'keyboard', 'about']);
    expect(ids(true, false)).toEqual(withProject.filter((id) => id !== 'automations' && id !== 'workflows'));
  });

  it('leaves out categories this build has no page for', () => {
    expect(ids(true, true, new Set(['about', 'general', 'keyboard']))).toEqual(['general', 'keyboard', 'about']);
  });
});
