// The agent tab's pure parts: display names of the coding agents, how a setup or removal answer is read,
// and the ready-made prompt that tells an unknown agent how to start the application's agent server.

export const AGENT_NAMES: Readonly<Record<string, string>> = {
  claude: 'Claude Code',
  'claude-desktop': 'Claude Desktop',
  codex: 'Codex',
  gemini: 'Gemini CLI',
  cursor: 'Cursor',
  antigravity: 'Antigravity',
  opencode: 'OpenCode',
  openclaw: 'OpenClaw',
  grok: 'Grok Build',
  qwen: 'Qwen Code',
  windsurf: 'Windsurf',
  kiro: 'Kiro',
  cline: 'Cline',
};

export function agentDisplayName(name: string): string {
  return Object.prototype.hasOwnProperty.call(AGENT_NAMES, name) ? AGENT_NAMES[name] : name;
}

export interface AgentEntry {
  name: string;
  installed: boolean;
  registered: boolean;
  registrable: boolean;
  method: string;
}

export interface AgentStatus {
  agents: AgentEntry[];
  serverCommand: string[];
}

// Reads the agent tool's status answer; only agents found on the machine are kept.
export function readAgentStatus(raw: unknown): AgentStatus {
  const record = (raw && typeof raw === 'object' ? raw : {}) as { agents?: unknown; server_command?: unknown };
  const agents = (Array.isArray(record.agents) ? record.agents : [])
    .filter((agent): agent is Record<string, unknown> => !!agent && typeof agent === 'object' && typeof (agent as { name?: unknown }).name === 'string')
    .map((agent) => ({
      name: agent.name as string,
      installed: agent.installed === true,
      registered: agent.registered === true,
      registrable: agent.registrable === true,
      method: typeof agent.method === 'string' ? agent.method : '',
    }))
    .filter((agent) => agent.installed);
  const serverCommand = Array.isArray(record.server_command)
    ? record.server_command.filter((part): part is string => typeof part === 'string')
    : [];
  return { agents, serverCommand };
}

// The error of a setup or removal answer, or null when it succeeded.
export function agentCallError(answer: unknown, unknownText: string): string | null {
  const record = (answer && typeof answer === 'object' ? answer : {}) as { ok?: unknown; error?: unknown; results?: unknown };
  const first = Array.isArray(record.results) && record.results[0] && typeof record.results[0] === 'object' ? (record.results[0] as { ok?: unknown; error?: unknown }) : null;
  if (record.ok !== false && first?.ok !== false) return null;
  const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
  return text(first?.error) ?? text(record.error) ?? unknownText;
}

const SHELL_SAFE = /^[A-Za-z0-9_@%+=:,./-]+$/;

// One element of a command line for a POSIX shell: left as it is when only safe characters appear, else in
// single quotes with each single quote written as '\''.
export function shellQuote(part: string): string {
  if (SHELL_SAFE.test(part)) return part;
  return `'${part.replace(/'/g, `'\\''`)}'`;
}

export function commandLine(command: readonly string[]): string {
  return command.map(shellQuote).join(' ');
}

export function agentPrompt(command: readonly string[]): string {
  const [program = '', ...args] = command;
  const line = commandLine(command);
  const config = JSON.stringify({ mcpServers: { zolta: { command: program, args } } }, null, 2);
  return [
    'Hãy kết nối MCP server "zolta" vào bạn. Zolta là app điều khiển trình duyệt và chạy/viết workflow tự động; app đang chạy sẵn trên máy này.',
    '',
    'Lệnh chạy server (giao thức stdio):',
    line,
    '',
    'Cấu hình JSON (Claude Desktop, Cursor, Windsurf, Cline, Gemini CLI, Zed… dán vào mục mcpServers của file cấu hình MCP):',
    config,
    '',
    'Claude Code:',
    `claude mcp add zolta -- ${line}`,
    '',
    'Codex CLI (~/.codex/config.toml):',
    '[mcp_servers.zolta]',
    `command = ${JSON.stringify(program)}`,
    `args = ${JSON.stringify(args)}`,
    '',
    'Làm theo cách đúng với bạn, rồi khởi động lại bạn để nạp tool mới. Sau đó kiểm tra bằng cách gọi tool get_status: phải trả về worker đang chạy và danh sách hồ sơ trình duyệt.',
    '- Báo lỗi xác thực hoặc không kết nối được: nhờ mình mở Zolta → Cài đặt → "MCP" và bật "Cho phép agent kết nối" (app Zolta phải đang mở).',
    '- Khi viết flow: gọi get_flow_guide và list_nodes trước; nhìn trang thật bằng snapshot_page để lấy selector đúng; chạy thử bằng run_draft rồi mới save_flow.',
  ].join('\n');
}
