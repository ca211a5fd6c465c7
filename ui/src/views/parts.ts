// The parts of a view's list of nodes that are there.
type Part = HTMLElement | null | false | undefined;

export function present(...parts: Part[]): HTMLElement[] {
  return parts.filter((part): part is HTMLElement => Boolean(part));
}
