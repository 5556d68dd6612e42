// The run's one live region: a screen reader hears, without losing its place, that the followed run started,
// waits for the user, finished, failed or was stopped. The shell holds the region for as long as the interface
// lives, so it is already in the page when a message comes, and it speaks for a run that ends while any page is
// shown. Each message replaces the last inside it; the region itself is never re-created.
import { useEffect, useLayoutEffect, useState } from 'react';
import { t } from '../../i18n';
import { followRunEvents } from './runEvents';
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
    <div className="visually-hidden run-announcer" role="status" aria-live="polite" aria-atomic="true" data-testid="run-announcer">
      {/* A new node for each message, so that a message equal to the last one is read out again. */}
      <span key={said.count}>{said.text}</span>
    </div>
  );
}

// The followed run, for the whole interface: its events reach the run state and its changes are announced,
// whichever page is shown. A layout effect, so that the listener is being registered before a runner view shown
// in the same update starts a run.
export function RunFollowing() {
  useLayoutEffect(() => followRunEvents(), []);
  return <RunAnnouncer />;
}
