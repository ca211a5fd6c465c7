// Every text colour of the tokens against every surface it can stand on,
// in both themes: WCAG AA asks 4.5:1 for text, 3:1 for the focus ring.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('./tokens.css', import.meta.url), 'utf8');

function colours(selector: string): Record<string, string> {
  const start = css.indexOf(`${selector} {`);
  const block = css.slice(start, css.indexOf('}', start));
  return Object.fromEntries([...block.matchAll(/--color-([a-z-]+):\s*(#[0-9a-f]{6});/g)].map((match) => [match[1], match[2]]));
}

function luminance(hex: string): number {
  const channel = (offset: number) => {
    const value = parseInt(hex.slice(offset, offset + 2), 16) / 255;
    return value <= 0.03928 ? value / 12.92 : ((value + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

export function contrast(a: string, b: string): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

const dark = colours(':root');
const THEMES: Record<string, Record<string, string>> = { dark, light: { ...dark, ...colours(":root[data-theme='light']") } };
const SURFACES = ['bg', 'surface', 'raised', 'hover'];
const PAIRS: Array<[string, string[], number]> = [
  // A diff's added and removed lines stand on their tones' soft colours.
  ['text', [...SURFACES, 'success-soft', 'danger-soft'], 4.5],
  ['text-muted', SURFACES, 4.5],
  ['accent', SURFACES, 4.5],
  ['danger', [...SURFACES, 'danger-soft'], 4.5],
  ['success', [...SURFACES, 'success-soft'], 4.5],
  ['warning', [...SURFACES, 'warning-soft'], 4.5],
  ['accent', ['accent-soft'], 4.5],
  ['on-accent', ['accent-bg', 'accent-bg-hover'], 4.5],
  ['on-danger', ['danger-bg', 'danger-bg-hover'], 4.5],
  ['focus', ['bg', 'surface'], 3],
];

describe('the colour tokens', () => {
  it('keep every text colour readable on every surface in both themes', () => {
    const failures: string[] = [];
    for (const [theme, set] of Object.entries(THEMES)) {
      for (const [text, surfaces, least] of PAIRS) {
        for (const surface of surfaces) {
          const ratio = contrast(set[text], set[surface]);
          if (!(ratio >= least)) failures.push(`${theme}: ${text} on ${surface} is ${ratio.toFixed(2)}`);
        }
      }
    }
    expect(failures).toEqual([]);
    expect(Object.keys(THEMES.light).length).toBe(Object.keys(dark).length);
  });
});

describe('the native controls', () => {
  const kit = readFileSync(new URL('./kit.css', import.meta.url), 'utf8');
  // The declarations of the first rule whose selector list is exactly this.
  const rule = (selector: string) => {
    const start = kit.indexOf(`\n${selector} {`);
    return start < 0 ? '' : kit.slice(start, kit.indexOf('}', start));
  };

  it('are drawn from the tokens, not by the engine, and the page says which scheme it is in', () => {
    for (const selector of ['.select', ".check-input,\ninput[type='radio']", '.check-input:checked,\ninput[type=\'radio\']:checked']) {
      expect(rule(selector), selector).toMatch(/background(-image)?: [^;]*var\(--color-/);
    }
    expect([rule('.select'), rule(".check-input,\ninput[type='radio']")].every((block) => block.includes('appearance: none'))).toBe(true);
    expect(rule('.select option')).toContain('background: var(--color-surface)');
    expect([css.match(/color-scheme: (\w+);/g)]).toEqual([['color-scheme: dark;', 'color-scheme: light;']]);
  });
});
