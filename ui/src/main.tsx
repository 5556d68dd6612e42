import { StrictMode, Suspense, lazy } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { isRunnerDemo } from './entry';
import { applyStoredTheme } from './theme';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/base.css';
import './styles/components.css';
import './styles/shell.css';

applyStoredTheme();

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
