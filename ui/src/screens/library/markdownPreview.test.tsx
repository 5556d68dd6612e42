import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { MarkdownPreview, opensInBrowser } from './MarkdownPreview';

const render = (text: string) => renderToStaticMarkup(<MarkdownPreview text={text} label="ghi-chu.md" />);

describe('Markdown preview', () => {
  it('renders tables, task lists, strikethrough and autolinks', () => {
    const html = render('| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n~~gone~~ see https://example.com/x');
    expect(html).toContain('<table>');
    expect(html).toContain('<td>2</td>');
    expect(html).toMatch(/<input[^>]*type="checkbox"[^>]*checked/);
    expect(html).toContain('<del>gone</del>');
    expect(html).toContain('<a href="https://example.com/x">https://example.com/x</a>');
  });

  it('does not render raw HTML or script addresses', () => {
    const html = render('<img src=x onerror="alert(1)"> [x](javascript:alert(1))');
    expect(html).not.toContain('<img');
    expect(html).not.toContain('javascript:');
  });

  it.each([
    ['https://example.com', true],
    ['HTTP://example.com', true],
    ['file:///etc/passwd', false],
    ['#heading', false],
    [undefined, false],
  ])('opens %s in the browser: %s', (href, expected) => expect(opensInBrowser(href)).toBe(expected));
});
