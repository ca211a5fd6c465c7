// A small element builder. Texts become text nodes, never markup.

type Child = Node | string | null | undefined | false;
type Attr = string | number | boolean | undefined | EventListener;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Record<string, Attr> = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === false) continue;
    if (typeof value === 'function') element.addEventListener(name.replace(/^on/, ''), value);
    else element.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children) {
    if (child !== null && child !== undefined && child !== false) element.append(child);
  }
  return element;
}

// The nodes among children that may be absent.
export function present(...children: Array<Node | string | null | undefined | false>): Array<Node | string> {
  return children.filter((child): child is Node | string => child !== null && child !== undefined && child !== false && child !== '');
}

// Selects all of the focused element's text, or of the page when nothing
// editable has the focus.
export function selectAllInFocused(): void {
  const focused = document.activeElement;
  if (focused instanceof HTMLInputElement || focused instanceof HTMLTextAreaElement) {
    focused.select();
    return;
  }
  const selection = window.getSelection();
  if (!selection) return;
  const range = document.createRange();
  range.selectNodeContents(focused instanceof HTMLElement && focused.isContentEditable ? focused : document.body);
  selection.removeAllRanges();
  selection.addRange(range);
}
