// The one sign-in dialog of the interface: whether it is open, the mode it opens in and what runs after a
// successful sign-in; the checks of its fields; and how the interface learns whether an account is signed in.
import { create } from 'zustand';
import { emit, invoke } from '../../bridge';

export type SignInMode = 'login' | 'register' | 'forgot';
export type Continuation = () => void;

export const MIN_PASSWORD_LENGTH = 10;
export const SIGNED_IN_CHECK_MS = 1_500;
export const LOGIN_PROCESSING_TIMEOUT_MS = 45_000;

export interface AccountProfile {
  id: string;
  email: string;
  name: string | null;
}

interface SignInDialogState {
  open: boolean;
  mode: 'login' | 'register';
  continuation: Continuation | null;
}

export const useSignInDialog = create<SignInDialogState>()(() => ({ open: false, mode: 'login', continuation: null }));

// Opens the dialog; a continuation given here replaces the one held before.
export function openSignIn(continuation?: Continuation | null, mode: 'login' | 'register' = 'login'): void {
  useSignInDialog.setState({ open: true, mode, continuation: continuation ?? null });
}

export function closeSignIn(): void {
  useSignInDialog.setState({ open: false, continuation: null });
}

// Closes the dialog after a successful sign-in and runs what waited for it, once.
export function finishSignIn(): void {
  const { continuation } = useSignInDialog.getState();
  closeSignIn();
  continuation?.();
}

// The catalogue key of the first problem with the fields of a mode, or null when the call may go out.
export function signInFieldsProblem(
  mode: SignInMode,
  fields: { email: string; password: string; confirmPassword: string },
): string | null {
  const email = fields.email.trim();
  if (mode === 'forgot') return email === '' ? 'auth.forgotMissingEmail' : null;
  if (email === '' || fields.password === '') return mode === 'login' ? 'auth.missingFields' : 'auth.registerMissingFields';
  if (mode === 'register') {
    // Counted in characters, not UTF-16 units, as the user sees them.
    if (Array.from(fields.password).length < MIN_PASSWORD_LENGTH) return 'auth.passwordTooShort';
    if (fields.confirmPassword !== fields.password) return 'auth.passwordMismatch';
  }
  return null;
}

// The command and arguments that a mode's submit sends. The e-mail and name are trimmed, the password is
// sent exactly as typed.
export function signInCall(
  mode: SignInMode,
  fields: { email: string; password: string; name: string },
): { cmd: string; args: Record<string, unknown> } {
  const email = fields.email.trim();
  if (mode === 'forgot') return { cmd: 'request_password_reset', args: { email } };
  if (mode === 'login') return { cmd: 'login_email', args: { email, password: fields.password } };
  const name = fields.name.trim();
  return { cmd: 'register_email', args: { email, password: fields.password, name: name === '' ? null : name } };
}

function isProfile(value: unknown): value is AccountProfile {
  return typeof value === 'object' && value !== null && typeof (value as { email?: unknown }).email === 'string';
}

// The signed-in account's profile, or null when no session is stored or the profile cannot be had. The
// profile call answers only while a session is stored, which makes it the test of being signed in.
export async function loadSignedInProfile(): Promise<AccountProfile | null> {
  try {
    const answer = await invoke<unknown>('get_account_profile');
    return isProfile(answer) ? answer : null;
  } catch {
    return null;
  }
}

// Application events sent by the interface itself; a failure to send is of no consequence.
export function announce(event: 'zolta-login-complete' | 'zolta-logout-complete'): void {
  emit(event).catch(() => undefined);
}

export interface ProgressNoticeDeps {
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
  show: (shown: boolean) => void;
  toastOk: (title: string, detail: string) => void;
  toastError: (title: string, detail: string) => void;
  t: (key: string) => string;
}

// The card shown while a sign-in that came back from the browser completes, and the toasts that end it.
export class LoginProgress {
  private timer: unknown = null;

  constructor(private readonly deps: ProgressNoticeDeps) {}

  processing(): void {
    this.stop();
    this.deps.show(true);
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      this.deps.show(false);
      this.deps.toastError(this.deps.t('auth.loginTimeoutTitle'), this.deps.t('auth.loginTimeoutBody'));
    }, LOGIN_PROCESSING_TIMEOUT_MS);
  }

  complete(): void {
    this.stop();
    this.deps.show(false);
    this.deps.toastOk(this.deps.t('auth.loginSuccessTitle'), this.deps.t('auth.loginSuccessBody'));
  }

  failed(message: string): void {
    this.stop();
    this.deps.show(false);
    this.deps.toastError(this.deps.t('auth.loginFailedTitle'), message);
  }

  stop(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
  }
}
