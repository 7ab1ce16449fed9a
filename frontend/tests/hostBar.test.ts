// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import {
  CPU_HISTORY,
  formatCpu,
  formatRate,
  formatSize,
  formatUptime,
  HostMonitorBar,
  level,
  percentOf,
  scaleTop,
  sparkline,
} from '../src/hostBar';
import { setLanguage, translator } from '../src/i18n';
import { terminalStrings } from '../src/strings';
import type { HostStats } from '../src/types';

const t = translator(terminalStrings);

function stats(over: Partial<HostStats> = {}): HostStats {
  return {
    hostname: 'web-01',
    cpuPercent: null,
    memUsedKb: 2 * 1024 * 1024,
    memTotalKb: 8 * 1024 * 1024,
    rxBytesPerSec: null,
    txBytesPerSec: null,
    uptimeSecs: 7200,
    sessions: 3,
    cwd: '/home/u',
    disks: [],
    ...over,
  };
}

beforeEach(() => setLanguage('en'));

describe('figures', () => {
  it.each([
    [8_000_000, '7.6 GB'],
    [200 * 1024 * 1024, '200 GB'],
    [100 * 1024 * 1024, '100.0 GB'],
    [0, '0.0 GB'],
  ])('%i KiB shows %s', (kib, text) => {
    expect(formatSize(kib, 'en-US')).toBe(text);
  });

  it('uses the decimal mark of the interface language', () => {
    expect(formatSize(8_000_000, 'pt-BR')).toBe('7,6 GB');
    expect(formatRate(125_000, 'es-ES')).toBe('1,00 Mb/s');
  });

  it.each([
    [125_000, '1.00 Mb/s'],
    [0, '0.00 Mb/s'],
    [null, '–'],
  ])('a rate of %s bytes per second shows %s', (rate, text) => {
    expect(formatRate(rate, 'en-US')).toBe(text);
  });

  it.each([
    [20, '1 min'],
    [0, '1 min'],
    [3599, '60 min'],
    [7200, '2 h'],
    [86_400, '24 h'],
    [172_800, '2 days'],
    [200_000, '2 days'],
    [86_400 * 1500, '1,500 days'],
  ])('an uptime of %i s shows %s', (secs, text) => {
    expect(formatUptime(t, secs, 'en-US')).toBe(text);
  });

  it('percentages, levels and the CPU figure', () => {
    expect(percentOf(1, 0)).toBe(0);
    expect(percentOf(1, 3)).toBe(33);
    expect([level(74), level(75), level(89), level(90)]).toEqual(['ok', 'warn', 'warn', 'danger']);
    expect(formatCpu(null, 'en-US')).toBe('–');
    expect(formatCpu(12.6, 'en-US')).toBe('13%');
  });

  it.each([
    [[6], 10],
    [[50], 70],
    [[85], 100],
    [[1, 40, 3], 50],
  ])('a history %j has the scale top %i', (history, top) => {
    expect(scaleTop(history)).toBe(top);
  });

  it('draws one value flat across and n values evenly spaced, clamped to the top', () => {
    expect(sparkline([5], 10)).toEqual({
      line: '0.00,10.00 100.00,10.00',
      area: '0.00,20.00 0.00,10.00 100.00,10.00 100.00,20.00',
    });
    expect(sparkline([0, 10, 20], 10).line).toBe('0.00,17.50 50.00,2.50 100.00,2.50');
  });
});

describe('the monitor bar', () => {
  const texts = (bar: HostMonitorBar) => [...bar.el.querySelectorAll('.mon-text')].map((e) => e.textContent);

  it('stays hidden until the first report, which shows dashes and an empty sparkline', () => {
    const bar = HostMonitorBar('alice');
    expect(bar.el.hidden).toBe(true);
    bar.update(stats());
    expect(bar.el.hidden).toBe(false);
    expect(texts(bar)).toEqual(['web-01', '–', '2.0 GB / 8.0 GB', '–', '–', '2 h', 'alice (x3)']);
    const cpu = bar.el.querySelectorAll('.mon')[1] as HTMLElement;
    expect(cpu.title).toBe('CPU usage (last 80 s)');
    expect(bar.el.querySelector('.spark-line')?.getAttribute('points')).toBeNull();
    expect(bar.el.querySelector('.sparkline')?.getAttribute('data-scale')).toBeNull();
  });

  it('draws the CPU history, keeps its last 40 values and gives the scale in the tooltip', () => {
    const bar = HostMonitorBar('alice');
    for (let i = 0; i < CPU_HISTORY + 5; i++) bar.update(stats({ cpuPercent: i === 0 ? 95 : 5 }));
    const cpu = bar.el.querySelectorAll('.mon')[1] as HTMLElement;
    // The 95 % report has left the history; 40 values of 5 % remain.
    expect(cpu.title).toBe('CPU usage (last 80 s, scale up to 10%)');
    expect(bar.el.querySelector('.sparkline')?.getAttribute('data-scale')).toBe('10');
    expect(bar.el.querySelector('.spark-line')?.getAttribute('points')?.split(' ')).toHaveLength(40);
    bar.update(stats({ cpuPercent: 95 }));
    expect(cpu.dataset.level).toBe('danger');
    expect(cpu.querySelector('.mon-text')?.textContent).toBe('95%');
    // A report without a CPU figure leaves the history as it is.
    bar.update(stats({ cpuPercent: null }));
    expect(bar.el.querySelector('.spark-line')?.getAttribute('points')?.split(' ')).toHaveLength(40);
  });

  it('shows memory without a total as 0 % and colours disks by their level', () => {
    const bar = HostMonitorBar('bob');
    bar.update(
      stats({
        memTotalKb: 0,
        memUsedKb: 0,
        rxBytesPerSec: 125_000,
        txBytesPerSec: 250_000,
        disks: [
          { mount: '/', usedKb: 76, totalKb: 100 },
          { mount: '/data', usedKb: 1, totalKb: 10 },
        ],
      }),
    );
    const ram = bar.el.querySelectorAll('.mon')[2] as HTMLElement;
    expect(ram.title).toBe('Memory used: 0%');
    expect((ram.querySelector('.meter-fill') as HTMLElement).style.width).toBe('0%');
    expect(texts(bar).slice(3, 5)).toEqual(['2.00 Mb/s', '1.00 Mb/s']);
    const disks = [...bar.el.querySelectorAll('.mon-disks > .mon')] as HTMLElement[];
    expect(disks.map((d) => [d.textContent, d.dataset.level])).toEqual([
      ['/: 76%', 'warn'],
      ['/data: 10%', 'ok'],
    ]);
    expect(disks[0]!.title).toBe('/: 0.0 GB of 0.0 GB (76%)');
  });

  it('renders again in a new language and stops following the language once disposed', () => {
    const bar = HostMonitorBar('alice');
    bar.update(stats({ uptimeSecs: 172_800 }));
    setLanguage('es');
    expect(texts(bar)[5]).toBe('2 días');
    expect((bar.el.querySelector('.mon') as HTMLElement).title).toBe('Servidor');
    bar.dispose();
    setLanguage('en');
    expect(texts(bar)[5]).toBe('2 días');
  });
});
