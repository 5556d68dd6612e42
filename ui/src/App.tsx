import { useEffect } from 'react';
import { appWindow } from './bridge';
import { Shell } from './shell/Shell';

// The document's title is what a browser tab shows when the interface runs without a window; the window shows
// its own. So the page takes the window's title as soon as it runs.
function useWindowTitle(): void {
  useEffect(() => {
    appWindow.title().then(
      (title) => {
        if (title) document.title = title;
      },
      () => undefined,
    );
  }, []);
}

export default function App() {
  useWindowTitle();
  return <Shell />;
}
