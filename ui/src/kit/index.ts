// The window's design language: tokens (tokens.css), components (kit.css
// and the functions here) and icons. Views are built from these alone; the
// page loads the two style sheets first (main.ts).

export * from './controls';
export * from './layout';
export { confirmDialog, type ConfirmOptions } from './dialog';
export { FoldingToolbar } from './folding';
export { icon, type IconNode } from './icons';
export { SuggestionList, type Suggestion } from './suggestions';
