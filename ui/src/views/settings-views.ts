// The settings categories of the views in this folder: Failover, Usage
// analytics and Browser, and the About page's engine state and
// troubleshooting report. The settings page asks for a category's nodes and
// redraws when a view's state changes.
import {
  readBrowserSettings,
  validDefaultAddress,
  writeBrowserSettings,
  type BrowserSettings,
} from '../browser/address';
import type { KnownAgents } from '../chat/agents';
import type { Call } from '../contract/call';
import type { EngineClient } from '../engine/client';
import type { KeyValueStore } from '../prefs';
import { EngineStatus, TroubleshootingReport, engineControl, reportBody, reportControls } from './about';
import { UsageAnalytics, analyticsPage } from './analytics';
import { Failover, failoverPage } from './failover';
import { inlineError, textInput, toggle } from '../kit';

export const VIEW_CATEGORIES: readonly string[] = ['failover', 'analytics', 'browser'];

export interface SettingsViewsDeps {
  call: Call;
  engine: Pick<EngineClient, 'engineRequest' | 'engineStart'>;
  store: KeyValueStore;
  projectFolder: () => string | null;
  // The window's agents, by which the pages name them.
  agents: KnownAgents;
  // Redraws the category when it is the one shown.
  redraw: (category: string) => void;
}

type Row = (label: string, hint: string | null, control: Node) => HTMLElement;

export class SettingsViews {
  readonly analytics: UsageAnalytics;
  readonly failover: Failover;
  readonly engine: EngineStatus;
  readonly report: TroubleshootingReport;
  private browserError: string | null = null;

  constructor(private readonly deps: SettingsViewsDeps) {
    this.analytics = new UsageAnalytics(deps.call);
    this.failover = new Failover({ call: deps.call, projectFolder: deps.projectFolder });
    this.engine = new EngineStatus(deps.engine);
    this.report = new TroubleshootingReport(deps.call, deps.projectFolder);
    this.analytics.onChange(() => deps.redraw('analytics'));
    this.failover.onChange(() => deps.redraw('failover'));
    this.engine.onChange(() => deps.redraw('about'));
    this.report.onChange(() => deps.redraw('about'));
  }

  // Each opening reads the program's state again.
  opened(category: string): void {
    if (category === 'analytics') void this.analytics.refresh();
    if (category === 'failover') void this.failover.refresh();
    if (category === 'about') void this.engine.check();
  }

  page(category: string, row: Row): Node[] | null {
    switch (category) {
      case 'analytics':
        return analyticsPage(this.analytics, this.deps.agents.agents);
      case 'failover':
        return failoverPage(this.failover, this.deps.agents.agents);
      case 'browser':
        return this.browserPage(row);
      default:
        return null;
    }
  }

  aboutRows(row: Row): Node[] {
    return [
      row('Local engine', null, engineControl(this.engine)),
      row('Support', 'A report of this computer and the app log for a support request.', reportControls(this.report)),
      ...reportBody(this.report),
    ];
  }

  private browserPage(row: Row): Node[] {
    const { store } = this.deps;
    const settings = readBrowserSettings(store);
    const save = (change: Partial<BrowserSettings>) => {
      writeBrowserSettings(store, { ...readBrowserSettings(store), ...change });
      this.deps.redraw('browser');
    };
    const address = textInput('Default address', {
      placeholder: 'http://localhost:3000',
      value: settings.defaultAddress,
      onChange: (value) => {
        const valid = validDefaultAddress(value);
        this.browserError = valid === null ? 'Enter an address on this computer, such as http://localhost:3000.' : null;
        if (valid !== null) save({ defaultAddress: valid });
        else this.deps.redraw('browser');
      },
    });
    const detect = toggle('Detect development servers', settings.detectServers, (checked) => save({ detectServers: checked }));
    const rows: Array<Node | null> = [
      row('Default address', "The preview opens it first; empty opens the project's own page.", address),
      inlineError(this.browserError),
      row('Detect development servers', "Offers the servers running for this project on this computer.", detect),
    ];
    return rows.filter((node): node is Node => node !== null);
  }
}
