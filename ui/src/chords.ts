// Key chords as the menu and the action table write them: "cmd", "alt",
// "shift" and the lower-case key joined by "-" in that order. "cmd" is
// Command or Control.

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const MODIFIER_KEYS = new Set(['Control', 'Meta', 'Alt', 'Shift', 'AltGraph', 'OS', 'Dead', 'Unidentified']);

// The chord of a key press, or null for a press of a modifier alone.
export function chordOf(press: KeyPress): string | null {
  if (MODIFIER_KEYS.has(press.key) || press.key === '') return null;
  const parts: string[] = [];
  if (press.ctrlKey || press.metaKey) parts.push('cmd');
  if (press.altKey) parts.push('alt');
  if (press.shiftKey) parts.push('shift');
  parts.push(press.key.toLowerCase());
  return parts.join('-');
}

const MODIFIER_LABELS: ReadonlyArray<[string, string]> = [
  ['cmd-', 'Ctrl'],
  ['alt-', 'Alt'],
  ['shift-', 'Shift'],
];

// How a chord reads to the user on this system: "cmd-shift-w" → "Ctrl+Shift+W".
export function chordLabel(chord: string): string {
  const labels: string[] = [];
  let rest = chord;
  for (const [prefix, label] of MODIFIER_LABELS) {
    // The key itself may be "-", so a prefix only counts with a key after it.
    if (rest.startsWith(prefix) && rest.length > prefix.length) {
      labels.push(label);
      rest = rest.slice(prefix.length);
    }
  }
  labels.push(rest.length === 1 ? rest.toUpperCase() : rest);
  return labels.join('+');
}
