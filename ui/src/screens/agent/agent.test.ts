import { describe, expect, it } from 'vitest';
import { agentCallError, agentDisplayName, agentPrompt, commandLine, readAgentStatus, shellQuote } from './agentPrompt';

describe('agent status', () => {
  it('lists only installed agents and reads missing members as false or empty', () => {
    const status = readAgentStatus({
      agents: [
        { name: 'claude', installed: true, registered: true, registrable: true, method: 'claude mcp add' },
        { name: 'codex', installed: false, registered: false, registrable: true, method: 'config' },
        { name: 'kiro', installed: true },
        { installed: true },
      ],
      server_command: ['/opt/zolta/zolta-mcp', 3],
    });
    expect(status.agents).toEqual([
      { name: 'claude', installed: true, registered: true, registrable: true, method: 'claude mcp add' },
      { name: 'kiro', installed: true, registered: false, registrable: false, method: '' },
    ]);
    expect(status.serverCommand).toEqual(['/opt/zolta/zolta-mcp']);
    expect(readAgentStatus(null)).toEqual({ agents: [], serverCommand: [] });
  });

  it.each([
    ['claude', 'Claude Code'],
    ['claude-desktop', 'Claude Desktop'],
    ['grok', 'Grok Build'],
    ['my-agent', 'my-agent'],
    ['toString', 'toString'],
  ])('%s is shown as %s', (id, name) => {
    expect(agentDisplayName(id)).toBe(name);
  });

  it.each([
    [{ ok: true, results: [{ ok: true }] }, null],
    [{ ok: true }, null],
    [{ ok: false, error: 'top', results: [{ ok: false, error: 'first' }] }, 'first'],
    [{ ok: true, error: 'top', results: [{ ok: false, error: '' }] }, 'top'],
    [{ ok: false }, 'Không rõ lỗi'],
    [{ ok: false, results: [] }, 'Không rõ lỗi'],
  ])('answer %j fails with %s', (answer, error) => {
    expect(agentCallError(answer, 'Không rõ lỗi')).toBe(error);
  });
});

describe('prompt for other agents', () => {
  it.each([
    ['/usr/bin/zolta-mcp', '/usr/bin/zolta-mcp'],
    ['--port=3838', '--port=3838'],
    ['/Applications/Zolta App/mcp', "'/Applications/Zolta App/mcp'"],
    ["it's", "'it'\\''s'"],
    ['', "''"],
    ['a;rm -rf ~', "'a;rm -rf ~'"],
  ])('quotes %s as %s', (part, quoted) => {
    expect(shellQuote(part)).toBe(quoted);
  });

  it('quotes the command line but keeps the raw text in the JSON and TOML forms', () => {
    const command = ['/Applications/Zolta App/mcp', '--stdio'];
    const prompt = agentPrompt(command);
    const lines = prompt.split('\n');
    expect(commandLine(command)).toBe("'/Applications/Zolta App/mcp' --stdio");
    expect(lines[3]).toBe("'/Applications/Zolta App/mcp' --stdio");
    expect(lines).toContain("claude mcp add zolta -- '/Applications/Zolta App/mcp' --stdio");
    expect(lines).toContain('command = "/Applications/Zolta App/mcp"');
    expect(lines).toContain('args = ["--stdio"]');
    const jsonStart = lines.indexOf('{');
    const jsonEnd = lines.indexOf('}', jsonStart);
    expect(JSON.parse(lines.slice(jsonStart, jsonEnd + 1).join('\n'))).toEqual({
      mcpServers: { zolta: { command: '/Applications/Zolta App/mcp', args: ['--stdio'] } },
    });
    expect(lines[jsonStart + 1]).toBe('  "mcpServers": {');
  });
});
