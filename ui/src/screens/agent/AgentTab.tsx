// The Settings tab that connects outside coding agents to the application through the agent tool.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import { agentCallError, agentDisplayName, agentPrompt, readAgentStatus, type AgentEntry } from './agentPrompt';
import { Icon } from '../../shell/Icon';
import { TableScroll } from '../TableScroll';
import './agent.css';

const TEST_PROMPT = 'Liệt kê các node type mà zolta hỗ trợ, rồi cho tôi biết profile nào đang đăng nhập sẵn.';

// A copy button whose label changes for a moment after a successful copy; a failed copy changes nothing.
function CopyButton({ text, label, doneLabel, ms, className }: { text: string; label: string; doneLabel: string; ms: number; className: string }) {
  const [done, setDone] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = () => {
    navigator.clipboard?.writeText(text).then(
      () => {
        setDone(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setDone(false), ms);
      },
      () => undefined,
    );
  };
  return (
    <button type="button" className={className} onClick={copy}>
      {done ? doneLabel : label}
    </button>
  );
}

// The text of an agent's button; its name adds the agent's ("Cài Claude Code"), since every row has one.
function agentAction(agent: AgentEntry, busy: string | null): string {
  if (busy === agent.name) return 'Đang chạy…';
  return agent.registered ? 'Gỡ' : 'Cài';
}

export function AgentTab() {
  const t = useT();
  const promptHeading = useId();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [agents, setAgents] = useState<AgentEntry[] | null>(null);
  const [serverCommand, setServerCommand] = useState<string[]>([]);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');

  const reload = useCallback(async () => {
    try {
      const [flag, status] = await Promise.all([invoke<unknown>('get_mcp_enabled'), invoke<unknown>('mcp_agent_status')]);
      setEnabled(flag === true);
      const read = readAgentStatus(status);
      setAgents(read.agents);
      setServerCommand(read.serverCommand);
    } catch (failure) {
      setError(errorText(failure));
      setAgents((current) => current ?? []);
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  const loading = agents === null;
  const running = busy !== null;

  const toggle = async () => {
    setBusy('switch');
    setError('');
    setNote('');
    try {
      const next = await invoke<unknown>('set_mcp_enabled', { enabled: !enabled });
      const on = next === true;
      setEnabled(on);
      setNote(on ? 'Đã cho phép agent kết nối.' : 'Đã chặn. Agent đang mở sẽ báo lỗi ở lần gọi tiếp theo.');
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(null);
      void reload();
    }
  };

  const handle = async (agent: AgentEntry) => {
    const removing = agent.registered;
    setBusy(agent.name);
    setError('');
    setNote('');
    try {
      const answer = await invoke<unknown>(removing ? 'mcp_agent_remove' : 'mcp_agent_setup', { agent: agent.name });
      const failed = agentCallError(answer, 'Không rõ lỗi');
      if (failed) setError(failed);
      else if (!removing) setNote(`Đã cắm vào ${agentDisplayName(agent.name)}. Khởi động lại agent đó để nó nạp tool mới.`);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      await reload();
      setBusy(null);
    }
  };

  const refresh = async () => {
    setBusy('refresh');
    setError('');
    try {
      await reload();
    } finally {
      setBusy(null);
    }
  };

  const anyRegistered = (agents ?? []).some((agent) => agent.registered);
  const prompt = serverCommand.length > 0 ? agentPrompt(serverCommand) : '';

  return (
    <div className="agent-tab" data-testid="agent-tab">
      <section className="settings-group">
        <h2 className="settings-group-label">Để AI tự viết workflow cho bạn</h2>
        <p className="muted small">
          Cắm Zolta vào coding agent bạn đang dùng, rồi mô tả việc muốn tự động hoá bằng tiếng Việt. Agent tự đọc danh sách node, tự nhìn
          trang web đang mở để lấy selector thật, viết flow rồi chạy thử. Tiền LLM tính vào gói đăng ký agent của bạn.
        </p>
      </section>
      <section className="settings-group agent-connection">
        <Icon name={enabled ? 'link' : 'link_off'} className={enabled ? 'agent-link-on' : undefined} />
        <div className="grow">
          <strong>{enabled ? 'Cho phép agent kết nối' : 'Đang chặn agent kết nối'}</strong>
          <p className="muted small">Tắt thì agent không lấy được token của worker, mọi tool đều báo lỗi.</p>
        </div>
        <button type="button" className="btn btn-secondary btn-sm" data-testid="agent-switch" disabled={loading || running} onClick={() => void toggle()}>
          {busy === 'switch' ? 'Đang đổi…' : enabled ? 'Tắt' : 'Bật'}
        </button>
      </section>
      {error && (
        <p className="chip chip-warn agent-error" role="alert" data-testid="agent-error">
          {error}
        </p>
      )}
      {note && (
        <p className="agent-note" data-testid="agent-note">
          {note}
        </p>
      )}
      <section className="settings-group">
        <div className="agent-section-head">
          <h2 className="settings-group-label">Agent trên máy này</h2>
          <button type="button" className="btn btn-ghost btn-sm" disabled={running} onClick={() => void refresh()}>
            Làm mới
          </button>
        </div>
        {loading ? (
          <p className="muted">Đang dò…</p>
        ) : agents.length === 0 ? (
          <p className="muted">Không tìm thấy coding agent nào. Cài Claude Code, Codex, Gemini CLI hoặc Cursor rồi bấm làm mới.</p>
        ) : (
          <TableScroll label="Agent trên máy này">
            <table className="data-table" data-testid="agent-table">
              <thead>
                <tr>
                  <th>Agent</th>
                  <th>Trạng thái</th>
                  <th>Cắm bằng</th>
                  <th>
                    <span className="visually-hidden">{t('common.actions')}</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {agents.map((agent) => (
                  <tr key={agent.name} data-agent={agent.name}>
                    <td>{agentDisplayName(agent.name)}</td>
                    <td>
                      <span className={agent.registered ? 'agent-dot on' : 'agent-dot'} aria-hidden="true" />
                      {agent.registered ? 'Đã cài' : 'Chưa cài'}
                    </td>
                    <td>{agent.method ? <code>{agent.method}</code> : '—'}</td>
                    <td>
                      <button
                        type="button"
                        className="btn btn-secondary btn-sm"
                        disabled={running || !agent.registrable}
                        aria-label={`${agentAction(agent, busy)} ${agentDisplayName(agent.name)}`}
                        onClick={() => void handle(agent)}
                      >
                        {agentAction(agent, busy)}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </TableScroll>
        )}
      </section>
      {prompt && (
        <section className="settings-group" data-testid="agent-prompt">
          <h2 className="settings-group-label" id={promptHeading}>
            Agent khác? Dán prompt này cho nó
          </h2>
          <p className="muted small">
            Với agent chưa có trong danh sách trên, sao chép đoạn dưới rồi dán vào khung chat của agent đó. Nó sẽ tự cấu hình MCP theo cách
            của riêng nó và tự kiểm tra kết nối.
          </p>
          <textarea className="textarea mono" aria-labelledby={promptHeading} rows={12} readOnly value={prompt} onFocus={(event) => event.target.select()} />
          <CopyButton text={prompt} label="Sao chép prompt" doneLabel="Đã chép" ms={1_800} className="btn btn-primary btn-sm" />
        </section>
      )}
      {anyRegistered && (
        <section className="settings-group">
          <h2 className="settings-group-label">Thử xem chạy chưa</h2>
          <ol className="small">
            <li>Khởi động lại agent vừa cài — nó chỉ nạp tool lúc mở.</li>
            <li>Giữ Zolta đang chạy (app này).</li>
            <li>Dán prompt sau vào agent:</li>
          </ol>
          <div className="agent-copy-block">
            <code>{TEST_PROMPT}</code>
            <CopyButton text={TEST_PROMPT} label="Copy" doneLabel="Đã copy" ms={1_500} className="btn btn-ghost btn-sm" />
          </div>
          <p className="muted small">
            Nếu agent trả lời được danh sách node và profile là kết nối đã chạy. Nếu agent nói không có tool nào tên zolta, nghĩa là agent
            chưa được khởi động lại.
          </p>
        </section>
      )}
      <section className="settings-group agent-reminder">
        <h2 className="settings-group-label">Trước khi chạy flow thật</h2>
        <ul className="small">
          <li>Flow chạy trên trình duyệt và phiên đăng nhập thật của bạn. Agent sẽ hỏi dùng profile nào.</li>
          <li>Đọc kỹ flow trước khi cho chạy những việc không thể hoàn tác (xoá, gửi, thanh toán).</li>
        </ul>
      </section>
    </div>
  );
}
