// The first module of the Excalidraw bundle: unless the page chose a folder,
// Excalidraw's fonts come from the folder this script was loaded from.
if (typeof window !== 'undefined' && window.EXCALIDRAW_ASSET_PATH === undefined) {
  const script = document.currentScript;
  if (script && script.src) window.EXCALIDRAW_ASSET_PATH = new URL('./', script.src).href;
}
