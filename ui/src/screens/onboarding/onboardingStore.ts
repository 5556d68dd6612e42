// The onboarding wizard's state. Only whether it was completed and the profile it set up survive a reload
// ("onboarding_v1"); the step and the choices start afresh. Replay mode shows the wizard again without
// changing either persisted member.
import { createPersistedStore } from '../../shell/persist';
import type { PageKey } from '../../shell/store';

export const ONBOARDING_STORE_KEY = 'onboarding_v1';
export const ONBOARDING_STEPS = 8;
export const POLICY_STEP = 7;

export type SampleFlowId = 'demo-tim-google' | 'chatgpt-ask' | 'dola-ask';

export interface OnboardingState {
  completed: boolean;
  profileId: string | null;
  replayMode: boolean;
  step: number;
  selectedEngine: string;
  profileName: string | null;
  policyChecked: boolean;
  workflowChoice: SampleFlowId | null;
  workflowRunResult: Record<string, unknown> | null;
  postOnboardingDest: PageKey;
  next: () => void;
  back: () => void;
  // Refuses on the policy step by throwing an Error with the reason.
  skip: () => void;
  complete: () => void;
  enterReplayMode: () => void;
  setProfileId: (profileId: string | null) => void;
  setProfileName: (name: string | null) => void;
  setSelectedEngine: (engine: string) => void;
  setPolicyChecked: (checked: boolean) => void;
  setWorkflowChoice: (choice: SampleFlowId | null) => void;
  setWorkflowRunResult: (result: Record<string, unknown> | null) => void;
  setPostOnboardingDest: (page: PageKey) => void;
}

type Session = Pick<
  OnboardingState,
  'step' | 'selectedEngine' | 'profileName' | 'policyChecked' | 'workflowChoice' | 'workflowRunResult' | 'postOnboardingDest'
>;

export const SESSION_DEFAULTS: Session = {
  step: 1,
  selectedEngine: 'cloak',
  profileName: null,
  policyChecked: false,
  workflowChoice: null,
  workflowRunResult: null,
  postOnboardingDest: 'runner',
};

export function policySkipError(): Error {
  return new Error(`Màn xác nhận chính sách (bước ${POLICY_STEP}) không thể bỏ qua.`);
}

export const useOnboardingStore = createPersistedStore<OnboardingState>(
  ONBOARDING_STORE_KEY,
  (set, get) => ({
    completed: false,
    profileId: null,
    replayMode: false,
    ...SESSION_DEFAULTS,
    next: () => set({ step: Math.min(ONBOARDING_STEPS, get().step + 1) }),
    back: () => set({ step: Math.max(1, get().step - 1) }),
    skip: () => {
      if (get().step === POLICY_STEP) throw policySkipError();
      set({ step: Math.min(ONBOARDING_STEPS, get().step + 1) });
    },
    complete: () => {
      if (get().replayMode) set({ replayMode: false, ...SESSION_DEFAULTS });
      else set({ completed: true });
    },
    enterReplayMode: () => set({ replayMode: true, ...SESSION_DEFAULTS }),
    setProfileId: (profileId) => set({ profileId }),
    setProfileName: (profileName) => set({ profileName }),
    setSelectedEngine: (selectedEngine) => set({ selectedEngine }),
    setPolicyChecked: (policyChecked) => set({ policyChecked }),
    setWorkflowChoice: (workflowChoice) => set({ workflowChoice, workflowRunResult: null }),
    setWorkflowRunResult: (workflowRunResult) => set({ workflowRunResult }),
    setPostOnboardingDest: (postOnboardingDest) => set({ postOnboardingDest }),
  }),
  ['completed', 'profileId'],
);

// Whether the wizard covers the window.
export function wizardShown(state: Pick<OnboardingState, 'completed' | 'replayMode'>): boolean {
  return !state.completed || state.replayMode;
}

// The step the wizard opens at: a reload during onboarding with a profile already set up resumes at the
// sample run.
export function startStep(state: Pick<OnboardingState, 'completed' | 'profileId' | 'step'>): number {
  return !state.completed && state.profileId && state.step === 1 ? 4 : state.step;
}
