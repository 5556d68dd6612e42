// A dialog that a run opens on every page is answered once: the run's event carries the key of its lease, the
// page where the person answers claims it before it acts, and every other page closes the dialog once the
// application says that it was answered.
import { useRef } from 'react';
import { useBridgeEvent } from '../../bridge';
import { LEASE_EVENT, carryOutOnce, fromAnotherPage, leaseOf, leaseWord } from '../../shell/pageLeases';

export interface QuestionLease {
  // A run's event opened the dialog (again).
  opened: (event: unknown) => void;
  // Carries out the person's answer if this page is the one to give it: resolves with false, having done
  // nothing, when another page answered first. Work that fails may be tried again; once an answer went through,
  // what the dialog does next (trying an install again) needs no claim.
  answer: (work: () => Promise<string>) => Promise<boolean>;
}

export function useQuestionLease(onAnsweredElsewhere: () => void): QuestionLease {
  const lease = useRef<string | null>(null);
  const answered = useRef(false);
  useBridgeEvent(LEASE_EVENT, (record) => {
    const word = leaseWord(record.payload);
    if (word?.state === 'settled' && word.key === lease.current && fromAnotherPage(word)) onAnsweredElsewhere();
  });
  return {
    opened: (event) => {
      lease.current = leaseOf(event);
      answered.current = false;
    },
    answer: async (work) => {
      if (answered.current) {
        await work();
        return true;
      }
      const mine = await carryOutOnce(lease.current, work);
      if (mine) answered.current = true;
      return mine;
    },
  };
}
