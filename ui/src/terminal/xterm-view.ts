// A terminal screen on xterm.js. WebGL draws it when the preference asks
// for it and the web view can; otherwise, or when the GL context is lost,
// xterm's DOM renderer does.
import { FitAddon } from '@xterm/addon-fit';
import { WebglAddon } from '@xterm/addon-webgl';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import type { TerminalPrefs } from '../prefs';
import type { TerminalSize, TerminalView } from './tabs';

export class XtermView implements TerminalView {
  private readonly terminal: Terminal;
  private readonly fitAddon = new FitAddon();
  private webgl: WebglAddon | null = null;
  // Once WebGL has failed in this screen it is not tried again.
  private webglFailed = false;

  constructor(
    readonly host: HTMLElement,
    prefs: TerminalPrefs,
  ) {
    this.terminal = new Terminal(optionsOf(prefs));
    this.terminal.loadAddon(this.fitAddon);
    this.terminal.open(host);
    this.useWebgl(prefs.webgl);
  }

  apply(prefs: TerminalPrefs): void {
    Object.assign(this.terminal.options, optionsOf(prefs));
    this.useWebgl(prefs.webgl);
  }

  write(data: Uint8Array): void {
    this.terminal.write(data);
  }

  paste(text: string): void {
    this.terminal.paste(text);
  }

  fit(): TerminalSize {
    // A hidden screen has no size to fit to and keeps its last one.
    if (this.host.offsetParent !== null) this.fitAddon.fit();
    return { cols: this.terminal.cols, rows: this.terminal.rows };
  }

  focus(): void {
    this.terminal.focus();
  }

  onData(listener: (data: string) => void): void {
    this.terminal.onData(listener);
  }

  dispose(): void {
    this.dropWebgl();
    this.terminal.dispose();
    this.host.remove();
  }

  private useWebgl(wanted: boolean): void {
    if (!wanted) {
      this.dropWebgl();
      return;
    }
    if (this.webgl || this.webglFailed) return;
    try {
      const addon = new WebglAddon();
      addon.onContextLoss(() => {
        this.webglFailed = true;
        this.dropWebgl();
      });
      this.terminal.loadAddon(addon);
      this.webgl = addon;
    } catch (error) {
      this.webglFailed = true;
      console.warn('WebGL terminal renderer unavailable; drawing with the DOM renderer', error);
    }
  }

  private dropWebgl(): void {
    const addon = this.webgl;
    this.webgl = null;
    addon?.dispose();
  }
}

function optionsOf(prefs: TerminalPrefs) {
  return {
    fontSize: prefs.fontSize,
    fontFamily: prefs.fontFamily,
    cursorStyle: prefs.cursorStyle,
    cursorBlink: prefs.cursorBlink,
    scrollback: prefs.scrollback,
  };
}
