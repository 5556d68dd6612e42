import { beforeEach, describe, expect, it } from 'vitest';
import { SESSION_DEFAULTS, startStep, useOnboardingStore, wizardShown } from './onboardingStore';

const store = () => useOnboardingStore.getState();

beforeEach(() => {
  useOnboardingStore.setState({ completed: false, profileId: null, replayMode: false, ...SESSION_DEFAULTS });
});

describe('onboarding steps', () => {
  it('moves within steps 1 to 8', () => {
    store().back();
    expect(store().step).toBe(1);
    for (let index = 0; index < 10; index += 1) store().next();
    expect(store().step).toBe(8);
  });

  it('refuses to skip the policy step and skips the others', () => {
    useOnboardingStore.setState({ step: 6 });
    store().skip();
    expect(store().step).toBe(7);
    expect(() => store().skip()).toThrow('Màn xác nhận chính sách (bước 7) không thể bỏ qua.');
    expect(store().step).toBe(7);
  });

  it('drops the last sample result when another sample is picked', () => {
    store().setWorkflowRunResult({ title: 'x' });
    store().setWorkflowChoice('chatgpt-ask');
    expect(store().workflowRunResult).toBeNull();
  });
});

describe('completion and replay', () => {
  it('completes once and replays from step 1 without forgetting completion or the profile', () => {
    store().setProfileId('p1');
    useOnboardingStore.setState({ step: 8, postOnboardingDest: 'dashboard' });
    store().complete();
    expect(store()).toMatchObject({ completed: true, profileId: 'p1' });
    expect(wizardShown(store())).toBe(false);

    store().enterReplayMode();
    expect(store()).toMatchObject({ replayMode: true, step: 1, postOnboardingDest: 'runner', completed: true, profileId: 'p1' });
    expect(wizardShown(store())).toBe(true);
    useOnboardingStore.setState({ step: 8 });
    store().complete();
    expect(store()).toMatchObject({ replayMode: false, step: 1, completed: true });
  });

  it.each([
    [{ completed: false, profileId: 'p1', step: 1 }, 4],
    [{ completed: false, profileId: null, step: 1 }, 1],
    [{ completed: true, profileId: 'p1', step: 1 }, 1],
    [{ completed: false, profileId: 'p1', step: 3 }, 3],
  ])('%j opens at step %d', (state, step) => {
    expect(startStep(state)).toBe(step);
  });
});
