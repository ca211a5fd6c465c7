// Copying chat text as it is selected, for those who keep
// `autoCopyChatText` on: the selection must lie inside the chat's
// transcript, and the clipboard is written through the page's clipboard,
// or the web view's copy command where that is refused.
export function selectedIn(container: Node, selection: Selection | null): string {
  if (selection === null || selection.isCollapsed || selection.rangeCount === 0) return '';
  const range = selection.getRangeAt(0);
  if (!container.contains(range.commonAncestorContainer)) return '';
  return selection.toString();
}

export interface Clipboard {
  writeText(text: string): Promise<void>;
}

// Whether the text reached the clipboard.
export async function copyText(text: string, clipboard: Clipboard | undefined, copySelection: () => boolean): Promise<boolean> {
  if (clipboard !== undefined) {
    try {
      await clipboard.writeText(text);
      return true;
    } catch {
      // The clipboard may be refused outside a secure page; the selection
      // is still there for the copy command.
    }
  }
  try {
    return copySelection();
  } catch {
    return false;
  }
}
