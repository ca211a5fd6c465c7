// @vitest-environment jsdom
import { beforeAll, describe, expect, it } from 'vitest';
import { highlightInto } from './highlight';
import { linkOf, loadMarkdown, MARKDOWN_LIMIT, markdownElement } from './markdown';

beforeAll(() => loadMarkdown());

const ANSWER = [
  '## Cart page added',
  '',
  'The **cart_total** is *rounded* now; see `cart.ts` and [the docs](https://example.com/docs).',
  '',
  '1. first',
  '2. second',
  '',
  '| file | lines |',
  '|:-----|------:|',
  '| cart.ts | 12 |',
  '',
  '```ts',
  'const total: number = 1;',
  '```',
].join('\n');

const ELEMENTS = new Set(['DIV', 'P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'UL', 'OL', 'LI', 'BLOCKQUOTE', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'STRONG', 'EM', 'S', 'CODE', 'PRE', 'A', 'SPAN', 'HR', 'BR']);
const ATTRIBUTES = new Set(['class', 'data-href', 'title', 'role', 'tabindex', 'start', 'data-align']);

// Every element and attribute the rendering made, outside the fixed sets.
function strangers(root: Element): string[] {
  return [root, ...root.querySelectorAll('*')].flatMap((element) => [
    ...(ELEMENTS.has(element.tagName) ? [] : [element.tagName]),
    ...element.getAttributeNames().filter((name) => !ATTRIBUTES.has(name)).map((name) => `${element.tagName}[${name}]`),
  ]);
}

describe("an agent's Markdown", () => {
  it('becomes headings, emphasis, lists, tables, links and code, the code coloured by the editor’s language support', async () => {
    const root = markdownElement(ANSWER);
    await highlightInto(document.createElement('code'), 'let a = 1;', 'ts');
    expect(root.querySelector('h2')?.textContent).toBe('Cart page added');
    expect([root.querySelector('strong')?.textContent, root.querySelector('em')?.textContent, root.querySelector('p code')?.textContent]).toEqual(['cart_total', 'rounded', 'cart.ts']);
    expect([...root.querySelectorAll('ol li')].map((item) => item.textContent)).toEqual(['first', 'second']);
    expect([...root.querySelectorAll('.table-wrap table td')].map((cell) => [cell.textContent, cell.getAttribute('data-align')])).toEqual([
      ['cart.ts', 'left'],
      ['12', 'right'],
    ]);
    const link = root.querySelector<HTMLElement>('[data-href]')!;
    expect([link.textContent, link.getAttribute('data-href'), link.hasAttribute('href')]).toEqual(['the docs', 'https://example.com/docs', false]);
    const code = root.querySelector('pre.code-block code')!;
    expect(code.textContent).toBe('const total: number = 1;');
    expect(code.querySelector('.tok-keyword')?.textContent).toBe('const');
    expect(root.textContent).not.toMatch(/##|\*\*|```/);
  });

  it.each([
    ['script tags', '<script>window.ran = true</script>\n\nafter'],
    ['event attributes', '<img src="x" onerror="window.ran = true"> <a href="https://example.com" onclick="window.ran = true">x</a>'],
    ['inline HTML in a paragraph', 'a <iframe src="https://evil.example"></iframe> <style>body{display:none}</style> b'],
    ['javascript: links', '[a](javascript:window.ran=true) [b](JavaScript:alert(1)) [c](  javascript:void(0)) [d](jav&#x09;ascript:alert(1))'],
    ['other schemes', '[a](data:text/html;base64,PHNjcmlwdD4=) [b](vbscript:msgbox) [c](file:///etc/passwd) ![i](javascript:alert(1))'],
    ['an autolink with a script', '<javascript:alert(1)> https://example.com/?q=<script>'],
    ['a huge table', `| a | b |\n|---|---|\n${'| <b onmouseover=x>1</b> | [x](javascript:1) |\n'.repeat(3000)}`],
    ['deep nesting', `${'> '.repeat(500)}deep`],
  ])('shows %s as text and runs none of it', (_, hostile) => {
    const root = markdownElement(hostile);
    document.body.replaceChildren(root);
    expect(strangers(root)).toEqual([]);
    const opened: string[] = [];
    for (const link of root.querySelectorAll<HTMLElement>('[data-href]')) {
      link.addEventListener('click', (event) => opened.push(linkOf(event) ?? ''));
      link.click();
    }
    expect(opened.filter((url) => !/^https?:\/\//.test(url))).toEqual([]);
    expect((window as unknown as { ran?: boolean }).ran).toBeUndefined();
  });

  it('keeps a huge table in its own scrolling box and shows a text over the limit as it came', () => {
    const table = markdownElement(`| a |\n|---|\n${'| 1 |\n'.repeat(3000)}`);
    expect([table.querySelectorAll('.table-wrap tr').length, table.children.length]).toEqual([3001, 1]);
    const long = `**${'x'.repeat(MARKDOWN_LIMIT)}**`;
    const plain = markdownElement(long);
    expect([plain.textContent, plain.children.length]).toEqual([long, 0]);
  });
});
