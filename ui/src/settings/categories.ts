// The settings page's categories, in order. Those offered only in advanced
// mode, and those that need a chosen project, are left out otherwise.

export interface Category {
  order: number;
  id: string;
  title: string;
  advancedOnly: boolean;
  needsProject: boolean;
}

function category(order: number, id: string, title: string, advancedOnly = false, needsProject = false): Category {
  return { order, id, title, advancedOnly, needsProject };
}

export const CATEGORIES: readonly Category[] = [
  category(10, 'general', 'General'),
  category(20, 'agents', 'Agents'),
  category(21, 'memory', 'Memory'),
  category(22, 'remote-agents', 'Remote agents', true),
  category(25, 'github', 'GitHub', true),
  category(30, 'appearance', 'Appearance'),
  category(32, 'views', 'Views', true),
  category(35, 'terminal', 'Terminal', true),
  category(37, 'browser', 'Browser', true),
  category(39, 'remote', 'Remote', true),
  category(40, 'skills', 'Skills', true),
  category(42, 'connections', 'Connections', true),
  category(45, 'automations', 'Automations', true, true),
  category(46, 'model-routing', 'Model routing', true),
  category(47, 'failover', 'Failover', true),
  category(47, 'workflows', 'Workflows', true, true),
  category(48, 'analytics', 'Usage analytics', true),
  category(50, 'keyboard', 'Keyboard shortcuts'),
  category(90, 'about', 'About'),
];

export interface CategoryContext {
  advancedMode: boolean;
  hasProject: boolean;
  // The categories whose pages this build has; the others wait for the
  // commands behind them.
  built: ReadonlySet<string>;
}

export function visibleCategories(context: CategoryContext): Category[] {
  return CATEGORIES.filter(
    (entry) =>
      context.built.has(entry.id) &&
      (context.advancedMode || !entry.advancedOnly) &&
      (context.hasProject || !entry.needsProject),
  ).sort((a, b) => a.order - b.order);
}
