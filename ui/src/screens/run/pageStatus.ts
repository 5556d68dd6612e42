// How the run page and the step editor report: success texts go to the shell's status message (the brand
// button's tooltip), failures to the shell's error text, which the shell turns into its error toast.
import { errorText } from '../../bridge';
import { useShellStore } from '../../shell/store';

export function setStatusMessage(message: string, ok = true): void {
  useShellStore.getState().setWorkerStatus({ ok, message });
}

export function showError(error: unknown): void {
  const text = errorText(error);
  // The shell shows the text once it changes, so a repeated failure is cleared first to be shown again.
  useShellStore.getState().setErrorText('');
  useShellStore.getState().setErrorText(text);
}

export function clearError(): void {
  useShellStore.getState().setErrorText('');
}
