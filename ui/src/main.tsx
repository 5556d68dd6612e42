// The shared style sheets come before every module that brings its own: a screen's rules refine the shared
// components (a dialog's own width over the 460px of `.modal-box`), and between rules of equal weight the
// later one wins, so the shared ones must stand first in the bundled sheet.
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/base.css';
import './styles/components.css';
import './styles/shell.css';
import { StrictMode, Suspense, lazy } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { currentTransport } from './bridge';
import { isRunnerDemo } from './entry';
import { applyStoredTheme } from './theme';

applyStoredTheme();
// The transport is chosen first: over HTTP it takes the launch's secret out of the address bar before anything
// else runs.
currentTransport();

const RunnerDemo = lazy(() => import('./RunnerDemo'));
const root = createRoot(document.getElementById('root')!);

root.render(
  <StrictMode>
    {isRunnerDemo(window.location.search) ? (
      <Suspense fallback={null}>
        <RunnerDemo />
      </Suspense>
    ) : (
      <App />
    )}
  </StrictMode>,
);
