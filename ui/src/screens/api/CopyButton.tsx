import { useEffect, useState } from 'react';
import { useT } from '../../i18n';

function copy(text: string, confirm: () => void): void {
  navigator.clipboard?.writeText(text).then(confirm, () => undefined);
}

// A copy button that reads its "copied" label for a moment after copying; a failed copy is ignored.
export function CopyButton({ text, label, copiedLabel }: { text: string; label?: string; copiedLabel?: string }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1_500);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <button type="button" className="btn btn-secondary btn-sm" onClick={() => copy(text, () => setCopied(true))}>
      {copied ? (copiedLabel ?? t('common.copied')) : (label ?? t('common.copy'))}
    </button>
  );
}
