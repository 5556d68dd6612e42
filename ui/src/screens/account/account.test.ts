import { describe, expect, it, vi } from 'vitest';
import { setLocale, t } from '../../i18n';
import {
  LOGIN_PROCESSING_TIMEOUT_MS,
  LoginProgress,
  closeSignIn,
  finishSignIn,
  openSignIn,
  signInCall,
  signInFieldsProblem,
  useSignInDialog,
  type SignInMode,
} from './signIn';

const fields = (email: string, password: string, confirmPassword = password) => ({ email, password, confirmPassword });

describe('checks before a sign-in call', () => {
  it.each([
    ['login', fields('  ', 'secret'), 'auth.missingFields'],
    ['login', fields('a@b.c', ''), 'auth.missingFields'],
    ['login', fields(' a@b.c ', 'x'), null],
    ['register', fields('', 'x'.repeat(12)), 'auth.registerMissingFields'],
    ['register', fields('a@b.c', '123456789'), 'auth.passwordTooShort'],
    ['register', fields('a@b.c', '1234567890'), null],
    ['register', fields('a@b.c', 'éééééééééé'), null],
    ['register', fields('a@b.c', '1234567890', '1234567899'), 'auth.passwordMismatch'],
    ['register', fields('a@b.c', '123', '456'), 'auth.passwordTooShort'],
    ['forgot', fields('  ', ''), 'auth.forgotMissingEmail'],
    ['forgot', fields('a@b.c', ''), null],
  ] as const)('%s with %j gives %s', (mode, given, expected) => {
    expect(signInFieldsProblem(mode as SignInMode, given)).toBe(expected);
  });

  it('words the problems as the catalogue does', () => {
    setLocale('vi');
    expect(t('auth.passwordTooShort')).toBe('Mật khẩu phải có ít nhất 10 ký tự.');
    setLocale('en');
    expect(t('auth.passwordTooShort')).toBe('Password must be at least 10 characters.');
    setLocale('vi');
  });
});

describe('sign-in calls', () => {
  const typed = { email: '  me@example.com ', password: ' pass word ', name: '  ' };
  it.each([
    ['login', 'login_email', { email: 'me@example.com', password: ' pass word ' }],
    ['register', 'register_email', { email: 'me@example.com', password: ' pass word ', name: null }],
    ['forgot', 'request_password_reset', { email: 'me@example.com' }],
  ] as const)('%s sends %s with the e-mail trimmed and the password as typed', (mode, cmd, args) => {
    expect(signInCall(mode, typed)).toEqual({ cmd, args });
  });

  it('sends a trimmed display name when one is given', () => {
    expect(signInCall('register', { ...typed, name: ' An ' }).args.name).toBe('An');
  });
});

describe('the shared dialog', () => {
  it('runs only the latest continuation, once, and drops it on close', () => {
    const first = vi.fn();
    const second = vi.fn();
    openSignIn(first);
    openSignIn(second, 'register');
    expect(useSignInDialog.getState()).toMatchObject({ open: true, mode: 'register' });
    finishSignIn();
    finishSignIn();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);

    openSignIn(first);
    closeSignIn();
    finishSignIn();
    expect(first).not.toHaveBeenCalled();
    expect(useSignInDialog.getState().open).toBe(false);
  });
});

describe('progress of a sign-in from the browser', () => {
  function progress() {
    const events: string[] = [];
    let pending: (() => void) | null = null;
    const tracker = new LoginProgress({
      setTimer: (run, ms) => {
        expect(ms).toBe(LOGIN_PROCESSING_TIMEOUT_MS);
        pending = run;
        return run;
      },
      clearTimer: (timer) => {
        if (pending === timer) pending = null;
      },
      show: (shown) => events.push(shown ? 'show' : 'hide'),
      toastOk: (title) => events.push(`ok:${title}`),
      toastError: (title, detail) => events.push(`error:${title}:${detail}`),
      t: (key) => key,
    });
    return { tracker, events, fire: () => pending?.() };
  }

  it('reports a sign-in that never finishes after the time limit', () => {
    const { tracker, events, fire } = progress();
    tracker.processing();
    fire();
    expect(events).toEqual(['show', 'hide', 'error:auth.loginTimeoutTitle:auth.loginTimeoutBody']);
  });

  it.each([
    ['complete', (tracker: LoginProgress) => tracker.complete(), 'ok:auth.loginSuccessTitle'],
    ['error', (tracker: LoginProgress) => tracker.failed('bad state'), 'error:auth.loginFailedTitle:bad state'],
  ])('stops the timer on %s', (_name, end, toastLine) => {
    const { tracker, events, fire } = progress();
    tracker.processing();
    end(tracker);
    fire();
    expect(events).toEqual(['show', 'hide', toastLine]);
  });

  it('still tells about a completion after the dialog was closed', () => {
    const { tracker, events } = progress();
    openSignIn(vi.fn());
    closeSignIn();
    tracker.complete();
    expect(events).toEqual(['hide', 'ok:auth.loginSuccessTitle']);
  });
});
