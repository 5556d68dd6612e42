// A Markdown document rendered with the common extensions (tables, task lists, strikethrough, autolinks).
// Raw HTML inside the document is not rendered, and links never navigate the window: an http or https
// address opens in the system browser, anything else does nothing.
import type { ComponentProps } from 'react';
import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { opener } from '../../bridge';

export function opensInBrowser(href: string | undefined): href is string {
  return typeof href === 'string' && /^https?:\/\//i.test(href.trim());
}

function PreviewLink({ href, children }: ComponentProps<'a'>) {
  return (
    <a
      href={href}
      onClick={(event) => {
        event.preventDefault();
        if (opensInBrowser(href)) void opener.openUrl(href.trim()).catch(() => undefined);
      }}
    >
      {children}
    </a>
  );
}

// `label` names the document for a screen reader; it scrolls in its box, which is a stop of the Tab key for that.
export function MarkdownPreview({ text, label }: { text: string; label: string }) {
  return (
    <div className="zs-markdown" data-testid="markdown-preview" style={{ maxHeight: '50vh', overflow: 'auto' }} role="region" aria-label={label} tabIndex={0}>
      <Markdown remarkPlugins={[remarkGfm]} components={{ a: PreviewLink }}>
        {text}
      </Markdown>
    </div>
  );
}
