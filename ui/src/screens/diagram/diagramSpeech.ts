// What assistive technology is told of a diagram's items, in the interface's language: the graph view's own
// words (the "node" and "edge" it puts on every item, and its description of moving and deleting nodes with the
// keyboard) describe an editor, and are in English. Here each item says what it is (a step, a group of steps, a
// link) and, where the keyboard can do something with it in the view shown, what that is.
import type { DiagramItem, RoutedEdgeItem } from './diagramItems';

// The words of one view: what a step, a group and a link are called, and the ids of the descriptions of what the
// keyboard does on a step and on a group (null where it does nothing).
export interface DiagramWords {
  step: string;
  group: string;
  link: string;
  stepHelpId: string | null;
  groupHelpId: string | null;
}

// The item with the attributes that name it and describe it. A group's box is only the frame drawn behind its
// steps: it is said to be nothing.
export function spokenItem(item: DiagramItem, words: DiagramWords): DiagramItem {
  if (item.type === 'groupBox') return { ...item, ariaRole: 'presentation', domAttributes: { 'aria-roledescription': undefined } };
  const step = item.type === 'workflowNode';
  const help = step ? words.stepHelpId : words.groupHelpId;
  return {
    ...item,
    ariaRole: 'group',
    ariaLabel: item.data.label || (step ? item.data.nodeId : item.data.groupId),
    domAttributes: { 'aria-roledescription': step ? words.step : words.group, 'aria-describedby': help ?? undefined },
  } as DiagramItem;
}

// The link, named by the steps it joins (`name`), called a link.
export function spokenEdge(edge: RoutedEdgeItem, name: string, words: DiagramWords): RoutedEdgeItem {
  return { ...edge, ariaLabel: name, domAttributes: { 'aria-roledescription': words.link } };
}
