// The one piece every modal layer of the interface goes through (dialogs, the policy gate, the onboarding
// wizard, the page cards of a start without a window): while a layer is open the keyboard and the pointer
// reach only the layer on top.
//
// - Opening moves the focus into the layer: the element its dialog marks with data-autofocus (or the first stop
//   of a marked group, or what focused itself with autoFocus), else its first field, else its main button
//   (layerRules.ts has the order). A dialog that opened on its loading line starts on its content once that has
//   come, unless the user acted in it meanwhile; when the focused element goes away with a change of the
//   dialog, the focus goes to what took its place (a control of the same focus slot, focusSlot.ts), else back to
//   the dialog's start instead of the page's body. When the focused button is
//   disabled while its work runs ("Gửi" while the report is sent), the dialog box holds the focus meanwhile, and
//   the button takes it back once it is enabled again.
// - Everything beside the top layer is inert: the sidebar, the workspace, the layers under it. Only what is
//   drawn above it stays live (the toasts, the feedback button over the onboarding wizard), unless the layer
//   blocks the whole interface, as the policy gate does. The DOM is watched while a layer is open, so that what
//   a screen draws later behind it is inert too.
// - Tab and Shift+Tab cycle through the top layer's stops. A key aimed at anything behind it (the focus left on
//   the body after a click on the backdrop) reaches no handler of the page, and a key pressed in the layer goes
//   no further up than the body: no shortcut and no command runs behind a layer.
// - Escape calls the top layer's onEscape; a layer without one (the gate, the wizard, a dialog that is busy)
//   leaves Escape without effect, and the layers under it do not get it either.
// - Closing gives the focus back to what had it when the layer opened, if that is still in the document (else
//   to what had it before: the button of a menu whose item opened the layer). A layer with nothing to give it
//   back to (the onboarding wizard, which opened with the page) leaves it on the page's main area, marked
//   data-focus-home, rather than on the body, so that Tab goes on from the page shown.
//
// The top layer is the one drawn on top: the highest stacking level, and on one level the later in the
// document. So a dialog opened under the policy gate waits, inert, until the gate is gone.
import { useCallback, useRef } from 'react';
import { replacementOf } from '../../shell/focusSlot';
import { initialFocusIndex, nextTabStop, outermostZ, ownZ, staysLive, topLayerIndex, type StackingStep } from './layerRules';

export interface ModalLayerOptions {
  // Called for Escape while the layer is on top; without it Escape does nothing there.
  onEscape?: (() => void) | null;
  // Nothing beside the layer stays live, not even the toasts drawn above it.
  blocking?: boolean;
}

interface Layer {
  root: HTMLElement;
  options: () => ModalLayerOptions;
  // What had the focus when the layer opened, and what had it before (the button that opened a menu whose item
  // opened the layer), for when the opener has gone with its menu.
  opener: Element | null;
  openerBefore: Element | null;
  // What had the focus in the layer last, to notice that it left the page with its focus.
  lastFocus: Element | null;
  // What this piece focused when the layer opened, and whether the user has acted in the layer since (a key, a
  // press): until then a dialog whose content arrives later (a form after its loading line) gets its first
  // focus again.
  autoFocused: Element | null;
  touched: boolean;
  // The control of the layer that lost the focus when it was disabled, to have it back once it is enabled.
  waitingFor: Element | null;
}

const layers: Layer[] = [];
let top: Layer | null = null;
const madeInert = new Set<Element>();
let observer: MutationObserver | null = null;
let refreshQueued = false;

// The element focused before the current one: a field of a dialog that focuses itself on mounting (autoFocus)
// has the focus before the dialog's layer opens, and the opener is then the element before it.
let focused: Element | null = null;
let focusedBefore: Element | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener(
    'focusin',
    (event) => {
      if (event.target === focused) return;
      focusedBefore = focused;
      focused = event.target instanceof Element ? event.target : null;
      if (top && focused && top.root.contains(focused)) {
        top.lastFocus = focused;
        // The user, or the layer's own rules, moved the focus on: nothing waits for it any more.
        if (focused !== boxOf(top.root)) top.waitingFor = null;
      }
    },
    true,
  );
}

const TAB_STOPS = [
  'a[href]',
  'area[href]',
  'button',
  'input:not([type=hidden])',
  'select',
  'textarea',
  'iframe',
  'audio[controls]',
  'video[controls]',
  'summary',
  '[contenteditable]:not([contenteditable=false])',
  '[tabindex]',
].join(',');
const FIELDS = 'input:not([type=button]):not([type=submit]):not([type=reset]):not([type=image]), select, textarea';
const PRIMARY = '.btn-primary, .zs-btn.primary';
const DANGER = '.danger, .btn-danger';
const FOOTER = '.modal-footer, .zs-modal-foot';
const CLOSE = '[data-layer-close]';
const DIALOG_BOX = '[role=dialog], [role=alertdialog]';
// Elements that draw nothing and are never made inert.
const NOT_DRAWN = new Set(['SCRIPT', 'STYLE', 'LINK', 'TEMPLATE', 'META', 'NOSCRIPT']);
// What may stand above a modal layer (the toasts, the feedback button): a container holding one is made inert
// around it rather than as a whole, for a layer drawn outside the interface's root (a detail put on the body).
const MAY_STAY_ABOVE = '[data-layer-above]';

function stackingStep(element: Element): StackingStep {
  const style = getComputedStyle(element);
  return { position: style.position, zIndex: style.zIndex };
}

function levelOf(root: Element): number {
  const steps: StackingStep[] = [];
  for (let element: Element | null = root; element && element !== document.body; element = element.parentElement) steps.push(stackingStep(element));
  return outermostZ(steps);
}

function isVisible(element: Element): boolean {
  return element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
}

// The elements Tab stops at inside `root`, in document order; of a group of radio buttons only the checked
// one (or the first when none is), as the browser does.
function tabStops(root: Element): HTMLElement[] {
  const stops: HTMLElement[] = [];
  const radioGroups = new Map<string, HTMLInputElement[]>();
  for (const element of root.querySelectorAll<HTMLElement>(TAB_STOPS)) {
    if (element.tabIndex < 0 || element.matches(':disabled') || element.closest('[inert]') || !isVisible(element)) continue;
    if (element instanceof HTMLInputElement && element.type === 'radio' && element.name) {
      const group = radioGroups.get(element.name);
      if (group) {
        group.push(element);
        continue;
      }
      radioGroups.set(element.name, [element]);
    }
    stops.push(element);
  }
  // A group stands where its first button stands, represented by the checked one.
  return stops.map((stop) => {
    if (!(stop instanceof HTMLInputElement) || stop.type !== 'radio' || !stop.name) return stop;
    return radioGroups.get(stop.name)?.find((radio) => radio.checked) ?? stop;
  });
}

function focusElement(element: Element | null): boolean {
  if (!element || !element.isConnected || !(element instanceof HTMLElement || element instanceof SVGElement)) return false;
  element.focus();
  return document.activeElement === element;
}

// Focuses an element that is not a stop of its own (the page's main area) for this once: it keeps its tabindex
// only while it holds the focus, so that a click on a blank part of it later does not focus it.
export function focusForNow(element: HTMLElement): void {
  if (!element.hasAttribute('tabindex')) {
    element.tabIndex = -1;
    element.addEventListener('blur', () => element.removeAttribute('tabindex'), { once: true });
  }
  element.focus({ preventScroll: true });
}

function boxOf(root: HTMLElement): HTMLElement {
  return root.matches(DIALOG_BOX) ? root : (root.querySelector<HTMLElement>(DIALOG_BOX) ?? root);
}

// The dialog box itself takes the focus when it holds nothing to stop at.
function focusBox(root: HTMLElement): void {
  const box = boxOf(root);
  if (!box.hasAttribute('tabindex')) box.tabIndex = -1;
  box.focus();
}

// The element an opening layer starts on, or null for the dialog box itself.
function initialTarget(root: HTMLElement): HTMLElement | null {
  const stops = tabStops(root);
  // A marked element that is no stop itself marks a group: its first stop. A marked button disabled for now
  // (the dialog is busy) is no stop, and leaves the choice to the other rules.
  const marked = root.querySelector<HTMLElement>('[data-autofocus]');
  const index = initialFocusIndex(
    stops.map((stop) => ({
      autofocus: marked !== null && marked.contains(stop),
      field: stop.matches(FIELDS) && !(stop as HTMLInputElement).readOnly,
      primary: stop.matches(PRIMARY),
      danger: stop.matches(DANGER),
      footer: stop.closest(FOOTER) !== null,
      close: stop.matches(CLOSE),
    })),
  );
  return index < 0 ? null : stops[index];
}

function focusInitial(layer: Layer): void {
  const target = initialTarget(layer.root);
  if (!focusElement(target)) focusBox(layer.root);
  layer.autoFocused = document.activeElement;
}

// A layer that opened on its loading line or its close button starts on its form once that has come, as long
// as the user has not acted in it.
function focusLateContent(layer: Layer): void {
  if (layer.touched || document.activeElement !== layer.autoFocused) return;
  const target = initialTarget(layer.root);
  if (target && target !== document.activeElement && focusElement(target)) layer.autoFocused = target;
}

function topOf(open: readonly Layer[]): Layer | null {
  const index = topLayerIndex(
    open.map((layer) => levelOf(layer.root)),
    (a, b) => (open[b].root.compareDocumentPosition(open[a].root) & (Node.DOCUMENT_POSITION_FOLLOWING | Node.DOCUMENT_POSITION_CONTAINED_BY)) !== 0,
  );
  return index < 0 ? null : open[index];
}

// Makes inert everything beside `layer` on its way up to the body, except what stays live above it, and lifts
// what this piece made inert before and should not be any more.
function applyInert(layer: Layer | null): void {
  const wanted = new Set<Element>();
  if (layer) {
    const level = levelOf(layer.root);
    const blocking = layer.options().blocking === true;
    const beside = (element: Element): void => {
      if (NOT_DRAWN.has(element.tagName) || staysLive(ownZ(stackingStep(element)), level, blocking)) return;
      if (!blocking && !element.matches(MAY_STAY_ABOVE) && element.querySelector(MAY_STAY_ABOVE)) {
        for (const child of element.children) beside(child);
        return;
      }
      wanted.add(element);
    };
    for (let node: Element = layer.root; node !== document.body && node.parentElement; node = node.parentElement) {
      for (const sibling of node.parentElement.children) if (sibling !== node) beside(sibling);
    }
  }
  for (const element of madeInert) {
    if (wanted.has(element)) continue;
    element.removeAttribute('inert');
    madeInert.delete(element);
  }
  for (const element of wanted) {
    if (madeInert.has(element) || element.hasAttribute('inert')) continue;
    element.setAttribute('inert', '');
    madeInert.add(element);
  }
}

// Finds the top layer again, applies inertness for it and, when the top changed, moves the focus: into the new
// top layer (back to `returnTo` when that lies in it), or back to `returnTo` when no layer is left.
function refresh(returnTo: Element | null): void {
  const next = topOf(layers);
  applyInert(next);
  if (next === top) {
    // The focused element went away with a change of the dialog (a button replaced by a progress line): the
    // focus would be left on the body, so it goes back into the dialog.
    const lost = document.activeElement === null || document.activeElement === document.body;
    // A control that took the place of the one that went (an extension's confirmation for its "Gỡ") takes it.
    if (next && lost && next.lastFocus && !next.lastFocus.isConnected) {
      if (!focusElement(replacementOf(next.lastFocus, next.root))) focusInitial(next);
    } else if (next?.waitingFor && (lost || document.activeElement === boxOf(next.root))) {
      // A control disabled while its work ran is enabled again, or its replacement is there, or both went away.
      if (focusElement(replacementOf(next.waitingFor, next.root))) next.waitingFor = null;
      else if (!next.waitingFor.isConnected) {
        next.waitingFor = null;
        focusInitial(next);
      }
    } else if (next) focusLateContent(next);
    return;
  }
  top = next;
  if (next) {
    if (next.root.contains(document.activeElement)) return;
    if (returnTo && next.root.contains(returnTo) && focusElement(returnTo)) return;
    focusInitial(next);
  } else if (!focusElement(returnTo)) {
    // The closing layer's elements may still be in the page, one of them focused: looked at once they are gone.
    queueMicrotask(() => {
      if (layers.length > 0 || (document.activeElement !== null && document.activeElement !== document.body)) return;
      const home = document.querySelector<HTMLElement>('[data-focus-home]');
      if (home) focusForNow(home);
    });
  }
}

// Changes of the page come in bursts (a running flow redraws its diagram many times a second): they are taken
// once a frame.
function queueRefresh(): void {
  if (refreshQueued) return;
  refreshQueued = true;
  requestAnimationFrame(() => {
    refreshQueued = false;
    if (layers.length > 0) refresh(null);
  });
}

// Tab or Shift+Tab alone; with Control or Alt the browser's own shortcut is meant.
const isTab = (event: KeyboardEvent): boolean => event.key === 'Tab' && !event.altKey && !event.ctrlKey && !event.metaKey;

function escape(event: KeyboardEvent): void {
  const onEscape = top?.options().onEscape;
  event.preventDefault();
  if (onEscape) onEscape();
}

function moveTab(event: KeyboardEvent, layer: Layer): void {
  event.preventDefault();
  const stops = tabStops(layer.root);
  const active = document.activeElement;
  const exactIndex = active ? stops.indexOf(active as HTMLElement) : -1;
  let at = exactIndex;
  if (exactIndex < 0) {
    // The focus is elsewhere in the layer (its box, a read-only area) or outside it: Tab goes on from where it is.
    at = active && layer.root.contains(active) ? stops.filter((stop) => stop.compareDocumentPosition(active) & Node.DOCUMENT_POSITION_FOLLOWING).length : 0;
  }
  const next = nextTabStop(stops.length, at, exactIndex >= 0, event.shiftKey);
  if (next < 0) focusBox(layer.root);
  else stops[next].focus();
}

// Keys aimed outside the top layer, first of all: no handler of the page behind gets them.
function onKeyCapture(event: KeyboardEvent): void {
  if (!top) return;
  top.touched = true;
  const target = event.target instanceof Element ? event.target : null;
  if (target && top.root.contains(target)) return;
  // Something drawn above the layer that stays live (a toast's button) keeps its own keys, except Tab.
  const live = target !== null && target !== document.body && target !== document.documentElement && !target.closest('[inert]');
  if (live && !isTab(event)) return;
  event.stopImmediatePropagation();
  if (isTab(event)) moveTab(event, top);
  else if (event.key === 'Escape') escape(event);
}

// Keys inside the top layer, on their way up at the body, after the layer's own handlers had them: Tab cycles,
// Escape closes (unless a field took it). They go no further up: the shortcuts of the page behind listen on the
// document or the window (the diagram's Delete and Space), and must not act on a key pressed in a dialog.
function onKeyInLayer(event: KeyboardEvent): void {
  if (!top) return;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || !top.root.contains(target)) return;
  event.stopPropagation();
  if (event.defaultPrevented) return;
  if (isTab(event)) moveTab(event, top);
  else if (event.key === 'Escape') escape(event);
}

function onPointerDown(): void {
  if (top) top.touched = true;
}

// A control of the top layer that loses the focus for nothing, because it was disabled: the dialog box holds the
// focus until the control is enabled again (refresh gives it back), rather than the page's body.
function onFocusOut(event: FocusEvent): void {
  const left = event.target;
  if (!top || event.relatedTarget !== null || !(left instanceof Element) || !top.root.contains(left)) return;
  const layer = top;
  queueMicrotask(() => {
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (layer !== top || !lost || !left.isConnected || !left.matches(':disabled')) return;
    layer.waitingFor = left;
    focusBox(layer.root);
  });
}

function listen(): void {
  window.addEventListener('keydown', onKeyCapture, true);
  window.addEventListener('pointerdown', onPointerDown, true);
  document.addEventListener('focusout', onFocusOut, true);
  document.body.addEventListener('keydown', onKeyInLayer);
  observer = new MutationObserver(queueRefresh);
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
}

function stopListening(): void {
  window.removeEventListener('keydown', onKeyCapture, true);
  window.removeEventListener('pointerdown', onPointerDown, true);
  document.removeEventListener('focusout', onFocusOut, true);
  document.body.removeEventListener('keydown', onKeyInLayer);
  observer?.disconnect();
  observer = null;
}

function openLayer(root: HTMLElement, options: () => ModalLayerOptions): Layer {
  const active = document.activeElement;
  let opener: Element | null = active && active !== document.body ? active : null;
  if (opener && root.contains(opener)) opener = focusedBefore && !root.contains(focusedBefore) ? focusedBefore : null;
  // A menu item that opened the layer may have gone with its menu in the same update: the focus is then on the
  // body, and the last focused element is no longer in the page.
  if (!opener && focused && !focused.isConnected) opener = focused;
  const before = opener === (focused ?? active) && focusedBefore && !root.contains(focusedBefore) ? focusedBefore : null;
  const layer: Layer = { root, options, opener, openerBefore: before, lastFocus: null, autoFocused: null, touched: false, waitingFor: null };
  layers.push(layer);
  if (layers.length === 1) listen();
  refresh(null);
  return layer;
}

function closeLayer(layer: Layer): void {
  const index = layers.indexOf(layer);
  if (index < 0) return;
  layers.splice(index, 1);
  // A layer opened from this one gives the focus back where this one would have.
  for (const other of layers) {
    if (other.opener && layer.root.contains(other.opener)) other.opener = layer.opener;
    if (other.openerBefore && layer.root.contains(other.openerBefore)) other.openerBefore = layer.openerBefore;
  }
  const returnTo = layer === top ? (layer.opener?.isConnected ? layer.opener : layer.openerBefore) : null;
  if (layers.length === 0) stopListening();
  refresh(returnTo);
}

// Whether a modal layer is open, for pieces that answer keys themselves (the notification panel's Escape).
export function modalLayerOpen(): boolean {
  return layers.length > 0;
}

// Makes the element it is given as `ref` a modal layer while it is in the page: its backdrop, or the dialog box
// itself where there is none.
export function useModalLayer(options: ModalLayerOptions = {}): (node: HTMLElement | null) => (() => void) | undefined {
  const latest = useRef(options);
  latest.current = options;
  return useCallback((node: HTMLElement | null) => {
    if (!node) return undefined;
    const layer = openLayer(node, () => latest.current);
    return () => closeLayer(layer);
  }, []);
}
