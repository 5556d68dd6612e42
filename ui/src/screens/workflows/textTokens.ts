// The colouring of JSON and code in the runner's side panel: a text cut into plain runs and tokens (keys, texts,
// numbers and literals of JSON; comments, texts, keywords and tags of code). Each is one pass from the start
// to the end, so its time grows with the text and its stack not at all, whatever the text holds: a text cut
// in the middle of a quoted part (the drawn part of a long result), or a line full of quotes that never close.
// A quoted part that does not close on its line (or, in JSON, at the end) is left plain, with what follows it.

export type JsonTokenKind = 'key' | 'string' | 'literal' | 'number';
export type CodeTokenKind = 'comment' | 'string' | 'keyword' | 'tag';

// A run of the text: coloured when `kind` is set, plain otherwise.
export interface TextRun<Kind extends string> {
  text: string;
  kind: Kind | null;
}

const isDigit = (code: number) => code >= 48 && code <= 57;
const isWordChar = (code: number) => isDigit(code) || (code >= 65 && code <= 90) || (code >= 97 && code <= 122) || code === 95;
const isLetter = (code: number) => (code >= 65 && code <= 90) || (code >= 97 && code <= 122);

// Collects runs, merging neighbouring plain ones.
class Runs<Kind extends string> {
  readonly list: TextRun<Kind>[] = [];
  private plainFrom = 0;

  constructor(private readonly text: string) {}

  token(start: number, end: number, kind: Kind): void {
    this.plainUpTo(start);
    this.list.push({ text: this.text.slice(start, end), kind });
    this.plainFrom = end;
  }

  finish(): TextRun<Kind>[] {
    this.plainUpTo(this.text.length);
    return this.list;
  }

  private plainUpTo(end: number): void {
    if (end > this.plainFrom) this.list.push({ text: this.text.slice(this.plainFrom, end), kind: null });
    this.plainFrom = end;
  }
}

// The end (past the closing quote) of the quoted part opening at `start`, or -1 when it does not close before
// the end of the text or, with `stopAtLineEnd`, of its line.
function quotedEnd(text: string, start: number, stopAtLineEnd: boolean): number {
  const quote = text.charCodeAt(start);
  for (let index = start + 1; index < text.length; index++) {
    const code = text.charCodeAt(index);
    if (code === quote) return index + 1;
    if (code === 10 && stopAtLineEnd) return -1;
    if (code === 92) {
      if (stopAtLineEnd && text.charCodeAt(index + 1) === 10) return -1;
      index++;
    }
  }
  return -1;
}

// The end of the number starting at `start` ("-12.5e3"), or -1 when no digit starts there.
function numberEnd(text: string, start: number): number {
  let index = start;
  if (text.charCodeAt(index) === 45) index++;
  if (!isDigit(text.charCodeAt(index))) return -1;
  while (isDigit(text.charCodeAt(index))) index++;
  if (text.charCodeAt(index) === 46 && isDigit(text.charCodeAt(index + 1))) {
    index += 2;
    while (isDigit(text.charCodeAt(index))) index++;
  }
  const exponent = text.charCodeAt(index);
  if (exponent === 101 || exponent === 69) {
    let after = index + 1;
    const sign = text.charCodeAt(after);
    if (sign === 43 || sign === 45) after++;
    if (isDigit(text.charCodeAt(after))) {
      index = after;
      while (isDigit(text.charCodeAt(index))) index++;
    }
  }
  return index;
}

const wordEnd = (text: string, start: number) => {
  let index = start;
  while (index < text.length && isWordChar(text.charCodeAt(index))) index++;
  return index;
};

const JSON_LITERALS = new Set(['true', 'false', 'null']);

// Pretty JSON (or the start of it) in runs: a quoted text followed by a colon is a key.
export function jsonRuns(text: string): TextRun<JsonTokenKind>[] {
  const runs = new Runs<JsonTokenKind>(text);
  let index = 0;
  while (index < text.length) {
    const code = text.charCodeAt(index);
    if (code === 34) {
      const end = quotedEnd(text, index, false);
      if (end < 0) break;
      let after = end;
      while (after < text.length && /\s/.test(text[after])) after++;
      runs.token(index, end, text.charCodeAt(after) === 58 ? 'key' : 'string');
      index = end;
    } else if (isWordChar(code)) {
      const number = numberEnd(text, index);
      const end = number > 0 ? number : wordEnd(text, index);
      const startsWord = index === 0 || !isWordChar(text.charCodeAt(index - 1));
      if (number > 0) runs.token(index, end, 'number');
      else if (startsWord && JSON_LITERALS.has(text.slice(index, end))) runs.token(index, end, 'literal');
      index = end;
    } else if (code === 45 && numberEnd(text, index) > 0) {
      const end = numberEnd(text, index);
      runs.token(index, end, 'number');
      index = end;
    } else index++;
  }
  return runs.finish();
}

const CODE_KEYWORDS = new Set([
  'import', 'from', 'def', 'class', 'const', 'let', 'var', 'function', 'async', 'await', 'return', 'if', 'else', 'for', 'while', 'package',
  'public', 'private', 'new',
]);

// Code in runs: comments to the end of their line ("//" or "#"), quoted texts within one line, keywords and
// tags ("<div ...>", "</div>").
export function codeRuns(text: string): TextRun<CodeTokenKind>[] {
  const runs = new Runs<CodeTokenKind>(text);
  // Where the next ">" stands, looked up again only once the scan has passed it.
  let nextTagEnd = -1;
  let index = 0;
  while (index < text.length) {
    const code = text.charCodeAt(index);
    if (code === 35 || (code === 47 && text.charCodeAt(index + 1) === 47)) {
      const lineEnd = text.indexOf('\n', index);
      const end = lineEnd < 0 ? text.length : lineEnd;
      runs.token(index, end, 'comment');
      index = end;
    } else if (code === 34 || code === 39) {
      const end = quotedEnd(text, index, true);
      if (end > 0) {
        runs.token(index, end, 'string');
        index = end;
      } else {
        const lineEnd = text.indexOf('\n', index);
        index = lineEnd < 0 ? text.length : lineEnd;
      }
    } else if (isWordChar(code)) {
      const end = wordEnd(text, index);
      if (CODE_KEYWORDS.has(text.slice(index, end))) runs.token(index, end, 'keyword');
      index = end;
    } else if (code === 60) {
      const nameAt = text.charCodeAt(index + 1) === 47 ? index + 2 : index + 1;
      if (isLetter(text.charCodeAt(nameAt))) {
        if (nextTagEnd < index) nextTagEnd = text.indexOf('>', index);
        if (nextTagEnd < 0) nextTagEnd = text.length;
        if (nextTagEnd < text.length) {
          runs.token(index, nextTagEnd + 1, 'tag');
          index = nextTagEnd + 1;
          continue;
        }
      }
      index++;
    } else index++;
  }
  return runs.finish();
}
