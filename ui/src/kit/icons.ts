// The icons the window uses, from Lucide: each is imported by name, so the
// build keeps only these. Icons decorate a visible label and are hidden from
// assistive technology; an icon-only control carries its own label.
import { createElement, type IconNode } from 'lucide';

export type { IconNode };
export {
  Bot,
  Check,
  ChevronRight,
  CircleAlert,
  CircleCheck,
  Clock,
  Copy,
  FileCode,
  Folder,
  FolderOpen,
  GitBranch,
  Globe,
  House,
  Inbox,
  Keyboard,
  ListChecks,
  MessageSquare,
  MessageSquarePlus,
  Pencil,
  Play,
  Plug,
  Plus,
  RefreshCw,
  Search,
  Settings,
  ShieldCheck,
  Smartphone,
  Sparkles,
  Square,
  SquareTerminal,
  Trash2,
  X,
  Zap,
  PanelLeft,
  Columns2,
  Workflow,
  Send,
} from 'lucide';

export function icon(node: IconNode, size = 16): SVGElement {
  const element = createElement(node, { width: size, height: size, 'aria-hidden': 'true', focusable: 'false', class: 'icon' });
  return element;
}
