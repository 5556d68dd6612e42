// The third-party notices file, cut into its overview (title, notice, index) and the full licence texts.
export const FULL_TEXT_HEADING = 'PHẦN 2 — NỘI DUNG GIẤY PHÉP';
const RULE = '='.repeat(78);

export interface LicenseParts {
  overview: string;
  full: string | null;
}

// The cut lies at the last rule of 78 "=" before the heading of part two, or at the heading itself without
// such a rule; without the heading the whole text is the overview.
export function splitLicenses(text: string): LicenseParts {
  const heading = text.indexOf(FULL_TEXT_HEADING);
  if (heading < 0) return { overview: text, full: null };
  const rule = text.lastIndexOf(RULE, heading);
  const cut = rule >= 0 ? rule : heading;
  return { overview: text.slice(0, cut), full: text.slice(cut) };
}
