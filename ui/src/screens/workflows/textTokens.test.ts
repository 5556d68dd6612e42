import { describe, expect, it } from 'vitest';
import { codeRuns, jsonRuns, type TextRun } from './textTokens';

// The runs written as "text" for plain ones and "kind:text" for coloured ones.
const written = (runs: TextRun<string>[]) => runs.map((run) => (run.kind ? `${run.kind}:${run.text}` : run.text));

describe('colouring of JSON', () => {
  it.each([
    ['keys, texts, numbers and literals', '{\n  "a": "b",\n  "n": -1.5e3,\n  "t": [true, null]\n}', ['{\n  ', 'key:"a"', ': ', 'string:"b"', ',\n  ', 'key:"n"', ': ', 'number:-1.5e3', ',\n  ', 'key:"t"', ': [', 'literal:true', ', ', 'literal:null', ']\n}']],
    ['escaped quotes inside a text', '["say \\"hi\\"", 2]', ['[', 'string:"say \\"hi\\""', ', ', 'number:2', ']']],
    ['a text cut before its end, left plain with the rest', '{"a": 1, "b": "x\\"y\\"z', ['{', 'key:"a"', ': ', 'number:1', ', ', 'key:"b"', ': "x\\"y\\"z']],
    ['a literal inside a word, left plain', '[nullable, 12true]', ['[nullable, ', 'number:12', 'true]']],
  ])('reads %s', (_name, text, expected) => {
    const runs = jsonRuns(text);
    expect(written(runs)).toEqual(expected);
    expect(runs.map((run) => run.text).join('')).toBe(text);
  });
});

describe('colouring of code', () => {
  it.each([
    ['comments, texts and keywords', 'import os # note\nx = "a\\"b" // end', ['keyword:import', ' os ', 'comment:# note', '\nx = ', 'string:"a\\"b"', ' ', 'comment:// end']],
    ['tags, and a "<" that opens none', '<div class="a">1 < 2</div>', ['tag:<div class="a">', '1 < 2', 'tag:</div>']],
    ['a quote that does not close on its line, left plain to the line end', `it's "open\nconst b = 'c'`, ["it's \"open\n", 'keyword:const', " b = ", "string:'c'"]],
    ['a "<" with no ">" after it', '<a <b', ['<a <b']],
  ])('reads %s', (_name, text, expected) => {
    const runs = codeRuns(text);
    expect(written(runs)).toEqual(expected);
    expect(runs.map((run) => run.text).join('')).toBe(text);
  });
});
