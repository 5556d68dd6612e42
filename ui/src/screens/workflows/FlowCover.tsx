// A flow's cover wherever it shows: the picture, or the flow's letter when it has none or when the picture
// cannot be shown (an address the asset route refuses, a file that is gone or is no picture). Either is
// decoration beside the flow's title, so a button that holds it is named by the title alone.
import { useState, type CSSProperties } from 'react';
import type { FlowFileSummary } from '../../shell/types';
import { coverAddress, coverLetter } from './flowList';

export interface FlowCoverProps {
  flow: Pick<FlowFileSummary, 'id' | 'title'>;
  // The cover as a flow summary or the edit dialog holds it.
  image: string | null | undefined;
  version: number | null | undefined;
  imageStyle?: CSSProperties;
}

export function FlowCover({ flow, image, version, imageStyle }: FlowCoverProps) {
  const address = coverAddress(image, version);
  // The address that failed, so that a new cover (another path, or a new capture's version) is tried again.
  const [failed, setFailed] = useState<string | null>(null);
  if (!address || failed === address)
    return (
      <span className="zs-cover-letter" data-cover="letter" aria-hidden="true">
        {coverLetter(flow)}
      </span>
    );
  return <img src={address} alt="" style={imageStyle} data-cover="picture" onError={() => setFailed(address)} />;
}
