// The diagram preview beside the flow detail form: the flow laid out with every step idle, the positions the
// user dragged kept per flow, and "Xếp lại" to go back to the computed layout.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useT } from '../../i18n';
import { DiagramCanvas } from './DiagramCanvas';
import { buildDiagramItems, buildDiagramLayout, previewDraggable } from './diagramItems';
import { applySavedPositions, forgetSavedPositions, readSavedPositions, saveSavedPositions, type Point } from './savedPositions';
import { Icon } from '../../shell/Icon';

const NO_SCREENSHOTS: ReadonlySet<string> = new Set();
const NO_STATES = {};

export interface FlowPreviewProps {
  flowId: string | null;
  flowJson: unknown;
  collapsedGroups: ReadonlySet<string>;
  onToggleGroup: (groupId: string) => void;
}

export function FlowPreview({ flowId, flowJson, collapsedGroups, onToggleGroup }: FlowPreviewProps) {
  const t = useT();
  // Bumped by "Xếp lại" so the items are built afresh from the layout.
  const [generation, setGeneration] = useState(0);
  const [arranged, setArranged] = useState(() => (flowId ? readSavedPositions(flowId) !== null : false));
  useEffect(() => {
    setArranged(flowId ? readSavedPositions(flowId) !== null : false);
  }, [flowId]);

  const diagram = useMemo(() => buildDiagramLayout(flowJson, collapsedGroups, false, NO_SCREENSHOTS), [flowJson, collapsedGroups]);
  const { items, edges } = useMemo(() => {
    const built = buildDiagramItems({
      diagram,
      runTo: null,
      runToText: () => '',
      runTargetId: null,
      runTargetIter: null,
      states: NO_STATES,
      onToggleGroup,
    });
    const placed = flowId ? applySavedPositions(built.items, flowId) : built.items;
    return { items: previewDraggable(placed), edges: built.edges };
    // The generation forces a fresh read of the saved positions.
  }, [diagram, flowId, onToggleGroup, generation]);

  const onChange = useCallback(
    (positions: Record<string, Point>) => {
      if (!flowId) return;
      saveSavedPositions(flowId, positions);
      setArranged(true);
    },
    [flowId],
  );

  const hasFlow = flowJson !== null && flowJson !== undefined && flowId !== null;
  return (
    <div className="wf-preview" data-testid="flow-preview" data-arranged={arranged ? 'true' : 'false'}>
      <div className="wf-preview-head">
        <Icon name="account_tree" />
        <strong>{t('wf.preview.title')}</strong>
        <span className="zs-spacer" />
        {hasFlow &&
          (arranged ? (
            <button
              type="button"
              className="zs-btn"
              data-testid="preview-reset"
              onClick={() => {
                if (flowId) forgetSavedPositions(flowId);
                setArranged(false);
                setGeneration((value) => value + 1);
              }}
            >
              {t('wf.preview.resetLayout')}
            </button>
          ) : (
            <span className="zs-card-sub">{t('wf.preview.dragHint')}</span>
          ))}
      </div>
      {hasFlow ? (
        <DiagramCanvas items={items} edges={edges} preview replay={false} draggable onChange={onChange} testId="preview-canvas" />
      ) : (
        <div className="zs-empty">{t('wf.preview.empty')}</div>
      )}
    </div>
  );
}
