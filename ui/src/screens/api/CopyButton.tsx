import { useEffect, useState } from 'react';
import { useT } from '../../i18n';

function copy(text: string, confirm: () => void): void {
  navigator.clipboard?.writeText(text).then(confirm, () => undefined);
}

// A copy button that reads its "copied" label for a moment after copying; a failed copy is ignored. `of` names
// what it copies: a screen has several copy buttons, and their names tell them apart ("Chép Khoá API").
export function CopyButton({ text, label, copiedLabel, of }: { text: string; label?: string; copiedLabel?: string; of?: string }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1_500);
    return () => clearTimeout(timer);
  }, [copied]);
  const shown = copied ? (copiedLabel ?? t('common.copied')) : (label ?? t('common.copy'));
  return (
    <button type="button" className="btn btn-secondary btn-sm" aria-label={of ? `${shown} ${of}` : undefined} onClick={() => copy(text, () => setCopied(true))}>
      {shown}
    </button>
  );
}
