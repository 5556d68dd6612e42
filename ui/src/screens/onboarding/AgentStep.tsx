// Step 5: connecting a coding agent found on the machine, and noticing when it first calls the application.
import { useCallback, useEffect, useState } from 'react';
import { errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import { agentCallError, agentDisplayName, readAgentStatus, type AgentEntry } from '../agent/agentPrompt';
import { StatusRow, StepError, StepFooter, StepHeading } from './OnboardingParts';
import { AGENT_POLL_MS, lastSeenAt } from './onboardingRules';
import { useOnboardingStore } from './onboardingStore';

const INSTALL_HINTS: { name: string; command: string | null; site?: string }[] = [
  { name: 'Claude Code', command: 'npm i -g @anthropic-ai/claude-code' },
  { name: 'Codex', command: 'npm i -g @openai/codex' },
  { name: 'Gemini CLI', command: 'npm i -g @google/gemini-cli' },
  { name: 'Cursor', command: null, site: 'cursor.com' },
];

export function AgentStep() {
  const t = useT();
  const [agents, setAgents] = useState<AgentEntry[] | null>(null);
  const [connecting, setConnecting] = useState<string | null>(null);
  const [waiting, setWaiting] = useState(false);
  const [baseline, setBaseline] = useState(0);
  const [verified, setVerified] = useState(false);
  const [error, setError] = useState('');

  const reloadAgents = useCallback(async () => {
    setAgents(readAgentStatus(await invoke('mcp_agent_status')).agents);
  }, []);

  useEffect(() => {
    let shown = true;
    Promise.all([invoke('mcp_agent_status'), invoke<boolean>('get_mcp_enabled')])
      .then(async ([status, enabled]) => {
        if (!shown) return;
        setAgents(readAgentStatus(status).agents);
        if (enabled !== true) await invoke('set_mcp_enabled', { enabled: true });
      })
      .catch((failure) => {
        if (!shown) return;
        setAgents((current) => current ?? []);
        setError(errorText(failure));
      });
    return () => {
      shown = false;
    };
  }, []);

  // While waiting, the agent tool's last call is polled until it is later than when the connection was made.
  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => {
      invoke('mcp_agent_last_seen').then(
        (answer) => {
          if (lastSeenAt(answer) > baseline) {
            setVerified(true);
            setWaiting(false);
          }
        },
        () => undefined,
      );
    }, AGENT_POLL_MS);
    return () => clearInterval(timer);
  }, [waiting, baseline]);

  const connect = async (agent: string) => {
    setConnecting(agent);
    setError('');
    try {
      const problem = agentCallError(await invoke('mcp_agent_setup', { agent }), t('ob.step6agent.errorUnknown'));
      if (problem !== null) throw problem;
      const seen = await invoke('mcp_agent_last_seen').then(lastSeenAt, () => 0);
      setBaseline(seen);
      setVerified(false);
      setWaiting(true);
      await reloadAgents();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setConnecting(null);
    }
  };

  const anyRegistered = (agents ?? []).some((agent) => agent.registered);

  return (
    <>
      <StepHeading title={t('ob.step6agent.title')} subtitle={t('ob.step6agent.subtitle')} />
      {agents === null ? (
        <StatusRow icon="progress_activity" spin>
          {t('ob.step6agent.detecting')}
        </StatusRow>
      ) : agents.length === 0 ? (
        <div className="ob-agents-none" data-testid="agents-none">
          <p>{t('ob.step6agent.noneFound')}</p>
          <ul>
            {INSTALL_HINTS.map((hint) => (
              <li key={hint.name}>
                {hint.name} — {hint.command ? <code>{hint.command}</code> : <span>{hint.site}</span>}
              </li>
            ))}
          </ul>
          <p className="small muted">{t('ob.step6agent.installThenReturn')}</p>
        </div>
      ) : (
        <ul className="ob-agents" data-testid="agents">
          {agents.map((agent) => (
            <li key={agent.name} data-agent={agent.name}>
              <span>{agentDisplayName(agent.name)}</span>
              {agent.registered ? (
                <span className="chip chip-ok">{t('ob.step6agent.connected')}</span>
              ) : (
                <button
                  type="button"
                  className="btn btn-secondary btn-sm"
                  data-action="connect"
                  disabled={connecting !== null}
                  onClick={() => void connect(agent.name)}
                >
                  {connecting === agent.name ? t('ob.step6agent.connecting') : t('ob.step6agent.connect')}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {verified ? (
        <StatusRow icon="check_circle" tone="ok">
          <span data-testid="agent-verified">{t('ob.step6agent.verified')}</span>
        </StatusRow>
      ) : (
        anyRegistered && (
          <div className="ob-verify" data-testid="agent-verify">
            <p>{t('ob.step6agent.verifyHow')}</p>
            <code className="ob-code">{t('ob.step6agent.samplePrompt')}</code>
            <p className="small muted">{waiting ? t('ob.step6agent.waiting') : t('ob.step6agent.restartNote')}</p>
          </div>
        )
      )}
      <StepError text={error} report />
      <StepFooter back skip={{ label: t('ob.step6agent.later') }} primary={{ label: t('ob.next'), onClick: () => useOnboardingStore.getState().next() }} />
    </>
  );
}
