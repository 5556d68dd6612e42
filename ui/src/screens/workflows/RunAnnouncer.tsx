// The run view's one live region: a screen reader hears, without losing its place, that the followed run
// started, waits for the user, finished or failed. The region stands for as long as the Workflows screen is
// shown, so it is already in the page when a message comes, and it also speaks for a run left in the
// background while the list is shown. Each message replaces the last inside it; the region itself is never
// re-created.
import { useEffect, useState } from 'react';
import { t } from '../../i18n';
import { runAnnouncement, useRunStore } from './runState';

export function RunAnnouncer() {
  const [said, setSaid] = useState({ text: '', count: 0 });
  // Every change of the run state is seen on its own, so a run that starts and ends between two renders still
  // has both said. The text is made in the interface's language of the moment it is said.
  useEffect(
    () =>
      useRunStore.subscribe((state, previous) => {
        const announcement = runAnnouncement(previous, state);
        if (announcement) setSaid((current) => ({ text: t(announcement.key, announcement.params), count: current.count + 1 }));
      }),
    [],
  );
  return (
    <div className="visually-hidden" role="status" aria-live="polite" aria-atomic="true" data-testid="run-announcer">
      {/* A new node for each message, so that a message equal to the last one is read out again. */}
      <span key={said.count}>{said.text}</span>
    </div>
  );
}
