import { describe, expect, it } from 'vitest';
import { changesAddress, cleanPort, filterProxies, joinServer, splitServer, typeHost } from './proxyForm';

describe('proxy form', () => {
  it.each([
    ['103.38.247.81:30081', { host: '103.38.247.81', port: '30081' }],
    [' proxy.example ', { host: 'proxy.example', port: '' }],
    ['h:123456', { host: 'h:123456', port: '' }],
    ['[::1]:8080', { host: '[::1]', port: '8080' }],
  ])('splits %j', (server, parts) => expect(splitServer(server)).toEqual(parts));

  it('types host and port the way the dialog does', () => {
    expect(typeHost('host:', '')).toEqual({ host: 'host', port: '', focusPort: true });
    expect(typeHost('a.b:8080', '')).toEqual({ host: 'a.b', port: '8080', focusPort: false });
    expect(typeHost('a.b', '99')).toEqual({ host: 'a.b', port: '99', focusPort: false });
    expect(cleanPort('12a3456789')).toBe('12345');
    expect(joinServer(' h ', '')).toBe('h');
    expect(joinServer('h', '1')).toBe('h:1');
  });

  const stored = { id: 'p', name: 'A', server: 'h:1', protocol: 'http', username: null, notes: 'n' };
  it.each([
    [{ name: 'B', server: 'h:1', username: '', password: '', protocol: 'http', notes: 'x' }, false],
    [{ name: 'A', server: 'h:2', username: '', password: '', protocol: 'http', notes: 'n' }, true],
    [{ name: 'A', server: 'h:1', username: '', password: '', protocol: 'socks5', notes: 'n' }, true],
    [{ name: 'A', server: 'h:1', username: 'u', password: '', protocol: 'http', notes: 'n' }, true],
  ])('address change %#', (form, changed) => expect(changesAddress(stored, form)).toBe(changed));

  it('searches names and servers', () => {
    const proxies = [stored, { ...stored, id: 'q', name: 'Other', server: 'us.proxy:80' }];
    expect(filterProxies(proxies, ' US ').map((proxy) => proxy.id)).toEqual(['q']);
    expect(filterProxies(proxies, '')).toHaveLength(2);
  });
});
