// The bars under an SSH terminal. The host-monitor bar: the figures the session's host monitor reports every 2 seconds
// (host name, CPU with its sparkline, memory with its meter, network rates, uptime, login sessions, disks).
// The tunnel bar: the live state of the session's port forwards (kind, ports, connections, last error).
// The formatting helpers are pure so that they can be tested alone.
import { currentLocale, onLanguageChange, translator, type Translate } from './i18n';
import { renderParts } from './api';
import { advancedStrings, terminalStrings } from './strings';
import type { HostStats, Tunnel, TunnelStatus } from './types';
import { el, icon } from './ui';

export type Level = 'ok' | 'warn' | 'danger';

/** The CPU history covers the last 40 reports that carried a CPU figure (80 seconds). */
export const CPU_HISTORY = 40;
const REPORT_SECS = 2;

export function level(pct: number): Level {
  if (pct >= 90) return 'danger';
  if (pct >= 75) return 'warn';
  return 'ok';
}

function fixed(value: number, decimals: number, locale: string): string {
  return new Intl.NumberFormat(locale, { minimumFractionDigits: decimals, maximumFractionDigits: decimals }).format(value);
}

/** A size given in KiB as GB: one decimal, none above 100 × 1024 × 1024 KiB. */
export function formatSize(kib: number, locale: string): string {
  const decimals = kib > 100 * 1024 * 1024 ? 0 : 1;
  return `${fixed(kib / 1024 / 1024, decimals, locale)} GB`;
}

/** A network rate in bytes per second as megabits per second; null (the first report) is an en dash. */
export function formatRate(bytesPerSec: number | null, locale: string): string {
  if (bytesPerSec === null || bytesPerSec === undefined) return '–';
  return `${fixed((bytesPerSec * 8) / 1_000_000, 2, locale)} Mb/s`;
}

export function percentOf(used: number, total: number): number {
  return total === 0 ? 0 : Math.round((100 * used) / total);
}

export function formatCpu(cpu: number | null, locale: string): string {
  if (cpu === null || cpu === undefined) return '–';
  return `${fixed(Math.round(cpu), 0, locale)}%`;
}

export function formatUptime(t: Translate, secs: number, locale: string): string {
  const n = (value: number) => fixed(value, 0, locale);
  if (secs < 3600) {
    const minutes = Math.max(1, Math.round(secs / 60));
    return t('mon.minutes', { n: minutes }).replace(String(minutes), n(minutes));
  }
  if (secs < 48 * 3600) {
    const hours = Math.floor(secs / 3600);
    return t('mon.hours', { n: hours }).replace(String(hours), n(hours));
  }
  const days = Math.floor(secs / 86400);
  return t('mon.days', { n: days }).replace(String(days), n(days));
}

/** The top of the sparkline's scale: 10 × ceil(1.25 × the largest value / 10), within 10 and 100. */
export function scaleTop(history: readonly number[]): number {
  const largest = Math.max(0, ...history);
  return Math.min(100, Math.max(10, 10 * Math.ceil((1.25 * largest) / 10)));
}

/** The sparkline's points in a 100 × 20 drawing space, and the closed area under them. */
export function sparkline(history: readonly number[], top: number): { line: string; area: string } {
  const y = (v: number) => 2.5 + (1 - Math.min(v, top) / top) * 15;
  const at = (x: number, v: number) => `${x.toFixed(2)},${y(v).toFixed(2)}`;
  const points =
    history.length === 1
      ? [at(0, history[0]!), at(100, history[0]!)]
      : history.map((v, i) => at((100 * i) / (history.length - 1), v));
  const line = points.join(' ');
  return { line, area: ['0.00,20.00', ...points, '100.00,20.00'].join(' ') };
}

// ---- The bar ----

const SVG = 'http://www.w3.org/2000/svg';
const t = translator(terminalStrings);

export interface HostMonitorBar {
  el: HTMLElement;
  update(stats: HostStats): void;
  /** The monitor cannot run on this server: the bar shows why (in the current language) instead of figures. */
  unavailable(text: () => string): void;
  dispose(): void;
}

interface Item {
  root: HTMLElement;
  text: HTMLElement;
}

function item(iconName: string, iconClass?: string): Item {
  const root = el('div', 'mon');
  const text = el('span', 'mon-text');
  root.append(icon(iconName, iconClass), text);
  return { root, text };
}

export function HostMonitorBar(user: string): HostMonitorBar {
  const bar = el('div', 'monitor-bar');
  bar.hidden = true;
  const host = item('server', 'mon-host');
  const cpu = item('cpu', 'mon-cpu');
  const spark = document.createElementNS(SVG, 'svg');
  spark.setAttribute('class', 'sparkline');
  spark.setAttribute('viewBox', '0 0 100 20');
  spark.setAttribute('preserveAspectRatio', 'none');
  const area = document.createElementNS(SVG, 'polygon');
  area.setAttribute('class', 'spark-area');
  const line = document.createElementNS(SVG, 'polyline');
  line.setAttribute('class', 'spark-line');
  line.setAttribute('vector-effect', 'non-scaling-stroke');
  spark.append(area, line);
  cpu.root.append(spark);
  const ram = item('ram');
  const meter = el('span', 'meter');
  const fill = el('span', 'meter-fill');
  meter.append(fill);
  ram.root.append(meter);
  const up = item('upload');
  const down = item('download');
  const uptime = item('clock');
  const users = item('account');
  const disks = el('div', 'mon-disks');
  bar.append(host.root, cpu.root, ram.root, up.root, down.root, uptime.root, users.root, disks);

  let last: HostStats | null = null;
  let why: (() => string) | null = null;
  const history: number[] = [];
  const whyEl = el('span', 'mon-unavailable');
  whyEl.hidden = true;
  bar.append(whyEl);

  const setTips = () => {
    host.root.title = t('mon.hostTip');
    cpu.root.title = t('mon.cpuTip', { secs: CPU_HISTORY * REPORT_SECS });
    ram.root.title = t('mon.ramTip');
    up.root.title = t('mon.upTip');
    down.root.title = t('mon.downTip');
    uptime.root.title = t('mon.uptimeTip');
    users.root.title = t('mon.usersTip');
  };

  const render = () => {
    if (why) whyEl.textContent = why();
    if (!last) return;
    const s = last;
    const locale = currentLocale();
    host.text.textContent = s.hostname;
    cpu.text.textContent = formatCpu(s.cpuPercent, locale);
    cpu.root.dataset.level = level(s.cpuPercent ?? 0);
    if (history.length > 0) {
      const top = scaleTop(history);
      const drawn = sparkline(history, top);
      line.setAttribute('points', drawn.line);
      area.setAttribute('points', drawn.area);
      spark.dataset.scale = String(top);
      cpu.root.title = t('mon.cpuScaleTip', { secs: REPORT_SECS * history.length, top });
    }
    const pct = percentOf(s.memUsedKb, s.memTotalKb);
    ram.text.textContent = `${formatSize(s.memUsedKb, locale)} / ${formatSize(s.memTotalKb, locale)}`;
    ram.root.title = t('mon.ramUsedTip', { pct });
    ram.root.dataset.level = level(pct);
    meter.dataset.level = level(pct);
    fill.style.width = `${pct}%`;
    up.text.textContent = formatRate(s.txBytesPerSec, locale);
    down.text.textContent = formatRate(s.rxBytesPerSec, locale);
    uptime.text.textContent = formatUptime(t, s.uptimeSecs, locale);
    users.text.textContent = `${user} (x${s.sessions})`;
    disks.replaceChildren(
      ...s.disks.map((disk) => {
        const d = item('disk');
        const diskPct = percentOf(disk.usedKb, disk.totalKb);
        d.text.textContent = `${disk.mount}: ${diskPct}%`;
        d.root.dataset.level = level(diskPct);
        d.root.title = t('mon.diskTip', {
          mount: disk.mount,
          used: formatSize(disk.usedKb, locale),
          total: formatSize(disk.totalKb, locale),
          pct: diskPct,
        });
        return d.root;
      }),
    );
  };

  setTips();
  const unsubscribe = onLanguageChange(() => {
    setTips();
    render();
  });

  return {
    el: bar,
    update(stats: HostStats) {
      bar.hidden = false;
      last = stats;
      if (stats.cpuPercent !== null && stats.cpuPercent !== undefined) {
        history.push(stats.cpuPercent);
        while (history.length > CPU_HISTORY) history.shift();
      }
      render();
    },
    unavailable(text: () => string) {
      if (last) return;
      why = text;
      for (const child of Array.from(bar.children)) (child as HTMLElement).hidden = child !== whyEl;
      bar.hidden = false;
      render();
    },
    dispose() {
      unsubscribe();
    },
  };
}

// ---- The tunnel bar ----

const tTun = translator(advancedStrings);

/** The short form of a tunnel's kind. */
export function kindLetter(kind: Tunnel['kind']): string {
  return kind === 'local' ? 'L' : kind === 'remote' ? 'R' : 'D';
}

/** The destination: the host (in brackets when it holds ":", an IPv6 address), ":" and the port. */
export function destinationText(tunnel: Tunnel): string {
  const host = tunnel.destHost.includes(':') ? `[${tunnel.destHost}]` : tunnel.destHost;
  return `${host}:${tunnel.destPort}`;
}

/** The summary after the kind letter. */
export function tunnelSummary(tunnel: Tunnel): string {
  if (tunnel.kind === 'dynamic') return `SOCKS5 :${tunnel.listenPort}`;
  const listen = tunnel.kind === 'remote' ? `:${tunnel.listenPort}` : String(tunnel.listenPort);
  return `${listen} → ${destinationText(tunnel)}`;
}

/** A tunnel as the bar shows it: as last reported, or closed with its session. */
export type ShownTunnel = Omit<TunnelStatus, 'state'> & { state: TunnelStatus['state'] | 'closed' };

/** What the bar shows of the last list once the session has ended: every port closed, no connection left. */
export function closedTunnels(list: readonly ShownTunnel[]): ShownTunnel[] {
  return list.map((status) => ({ ...status, state: 'closed', connections: 0, error: [] }));
}

/** The element's state attribute: "warn" for an active tunnel whose last connection failed, else the state. */
export function tunnelStateAttr(status: ShownTunnel): string {
  return status.state === 'active' && status.error.length > 0 ? 'warn' : status.state;
}

/** The tooltip's lines. */
export function tunnelTooltip(t: Translate, status: ShownTunnel): string[] {
  const tunnel = status.tunnel;
  const lines =
    tunnel.kind === 'dynamic'
      ? [t('tun.dynamic', { listen: tunnel.listenPort })]
      : [t(tunnel.kind === 'local' ? 'tun.local' : 'tun.remote', { listen: tunnel.listenPort, dest: destinationText(tunnel) })];
  lines.push(t(`tun.state.${status.state}`));
  if (status.connections > 0) lines.push(t('tun.connections', { n: status.connections }));
  if (status.error.length > 0) {
    const rendered = renderParts(status.error);
    lines.push(status.state === 'failed' ? rendered : t('tun.lastError', { error: rendered }));
  }
  return lines;
}

export interface TunnelBar {
  el: HTMLElement;
  update(tunnels: TunnelStatus[]): void;
  /** The session ended: its ports are closed until the next session reports its own. */
  ended(): void;
  dispose(): void;
}

export function TunnelBar(): TunnelBar {
  const bar = el('div', 'tunnel-bar');
  bar.hidden = true;
  let list: ShownTunnel[] = [];

  const render = () => {
    const title = el('span', 'tunnel-title');
    title.title = tTun('tun.tip');
    const titleText = el('span');
    titleText.textContent = tTun('tun.title');
    title.append(icon('swap-horizontal'), titleText);
    const items = list.map((status) => {
      const item = el('span', 'tunnel');
      item.dataset.state = tunnelStateAttr(status);
      const kind = el('b', 'tunnel-kind');
      kind.textContent = kindLetter(status.tunnel.kind);
      const summary = el('span', 'tunnel-summary');
      summary.textContent = tunnelSummary(status.tunnel);
      item.append(el('span', 'tunnel-dot'), kind, summary);
      if (status.connections > 0) {
        const count = el('span', 'tunnel-count');
        count.textContent = `×${status.connections}`;
        item.append(count);
      }
      if (status.state === 'failed' && status.error.length > 0) {
        const error = el('span', 'tunnel-error');
        error.textContent = renderParts(status.error.slice(0, 1));
        item.append(error);
      }
      item.title = tunnelTooltip(tTun, status).join('\n');
      return item;
    });
    bar.replaceChildren(title, ...items);
  };

  const unsubscribe = onLanguageChange(() => {
    if (list.length > 0) render();
  });

  return {
    el: bar,
    update(tunnels: TunnelStatus[]) {
      list = tunnels;
      bar.hidden = list.length === 0;
      render();
    },
    ended() {
      list = closedTunnels(list);
      if (list.length > 0) render();
    },
    dispose() {
      unsubscribe();
    },
  };
}
