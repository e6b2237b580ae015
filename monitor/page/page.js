// The monitor's page: one chart per rule, grouped by object, redrawn after every round
// from /api/v1/rules and /api/v1/history. Everything comes from the monitor itself.
'use strict';

const page = {
  rounds: 0,        // rounds seen since the page loaded
  lastRound: null,  // the last round's start, to tell a new round from the same one
  cards: new Map(), // rule name -> {element, chart, ...}
  intervalMs: 1000,  // between two looks at /api/v1/rules
  rangeSeconds: 3600, // how far back every chart reaches: the range chosen in the header
};

const colors = { value: '#1565c0', threshold: '#c62828', reached: 'rgba(198, 40, 40, 0.13)' };

function ruleName(rule) {
  return rule.name !== undefined ? rule.name : rule.rule;
}

async function getJson(path) {
  const reply = await fetch(path, { cache: 'no-store' });
  if (!reply.ok) {
    const error = new Error(path + ' answered ' + reply.status);
    error.status = reply.status;
    throw error;
  }
  return reply.json();
}

// At most three decimals and no trailing zeros, as the tool prints values.
function formatNumber(value) {
  return String(Number(value.toFixed(3)));
}

function formatTime(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString([], { hour12: false });
}

// The time of a point, with its day on a chart that spans a day or more.
function formatMoment(seconds, card) {
  const time = formatTime(seconds);
  return card.spanMs >= 86400000
    ? new Date(seconds * 1000).toLocaleDateString([], { month: '2-digit', day: '2-digit' }) + ' ' + time
    : time;
}

function withUnit(value, unit) {
  return formatNumber(value) + (unit ? ' ' + unit : '');
}

function objectTitle(rule) {
  return rule.object ? rule.kind + ' ' + rule.object : rule.kind;
}

function reasonOf(rule) {
  if (rule.value !== null && rule.value !== undefined) {
    return '';
  }
  // The sentence when the record has one beside the short cause.
  return rule.reason_text || rule.reason || rule.problem || rule.error || 'no value';
}

function stateOf(rule) {
  if (typeof rule.state === 'string') {
    const text = rule.state;
    const cls = text === 'reached' ? 'reached'
      : text.startsWith('pending') ? 'pending'
        : text === 'not reached' ? 'clear' : 'idle';
    return { text, cls };
  }
  if (rule.problem) {
    return { text: 'not measured', cls: 'idle' };
  }
  if (rule.reached === true) {
    return { text: 'reached', cls: 'reached' };
  }
  if (rule.run > 0) {
    return { text: 'pending ' + rule.run + '/' + rule.max_retry, cls: 'pending' };
  }
  if (rule.reached === false) {
    return { text: 'not reached', cls: 'clear' };
  }
  return { text: 'waiting', cls: 'idle' };
}

// Shades the periods in which the rule was reached, behind the lines.
const reachedShading = {
  id: 'reachedShading',
  beforeDatasetsDraw(chart, args, options) {
    const { ctx, chartArea, scales } = chart;
    ctx.save();
    ctx.fillStyle = colors.reached;
    for (const period of options.periods || []) {
      const from = Math.max(scales.x.getPixelForValue(period.from), chartArea.left);
      const to = Math.min(scales.x.getPixelForValue(period.to), chartArea.right);
      if (to > from) {
        ctx.fillRect(from, chartArea.top, to - from, chartArea.bottom - chartArea.top);
      }
    }
    ctx.restore();
  },
};

// A check stands for the time around it: a reached period is shaded from half a check
// before its first reached point to half a check before the first point that is not, or to
// the last point while it lasts, so that a period of one check is as wide as one check.
// From the history on disk (a step in the answer), a period is already whole steps.
function shadedPeriods(history, stepMs) {
  if (history.step > 0) {
    return (history.reached_periods || []).map((period) => ({
      from: period.from * 1000, to: period.to * 1000 }));
  }
  const points = history.points;
  const lastTime = points.length ? points[points.length - 1].time : null;
  const lasting = points.length > 0 && points[points.length - 1].reached;
  return (history.reached_periods || []).map((period) => ({
    from: period.from * 1000 - stepMs / 2,
    to: lasting && period.to === lastTime ? period.to * 1000 : period.to * 1000 - stepMs / 2,
  }));
}

// A value between two checks without one has no line to either side: it is drawn as a dot.
function isolatedPointRadius(context) {
  if (context.type !== 'data') {
    return 0;
  }
  const data = context.dataset.data;
  const i = context.dataIndex;
  const alone = (j) => j < 0 || j >= data.length || data[j].y === null;
  return alone(i - 1) && alone(i + 1) ? 2.5 : 0;
}

// The words of `text` on lines of at most `width` characters; a longer word has a line of
// its own.
function wrapWords(text, width) {
  const lines = [];
  let line = '';
  for (const word of text.split(' ')) {
    if (line && line.length + 1 + word.length > width) {
      lines.push(line);
      line = word;
    } else {
      line = line ? line + ' ' + word : word;
    }
  }
  lines.push(line);
  return lines.length === 1 ? lines[0] : lines;
}

// Hours and minutes on an axis that spans ten minutes or more, seconds as well below; the
// day as well from a day on, and the day alone from a week on.
function tickLabel(valueMs, card) {
  const text = formatTime(valueMs / 1000);
  const day = new Date(valueMs).toLocaleDateString([], { month: '2-digit', day: '2-digit' });
  if (card.spanMs >= 7 * 86400000) {
    return day;
  }
  if (card.spanMs >= 86400000) {
    return day + ' ' + text.slice(0, 5);
  }
  return card.spanMs >= 600000 ? text.slice(0, 5) : text;
}

function makeChart(canvas, card) {
  return new Chart(canvas, {
    type: 'line',
    data: {
      datasets: [
        { label: 'value', data: [], borderColor: colors.value, backgroundColor: colors.value,
          borderWidth: 1.5, pointRadius: isolatedPointRadius, pointHitRadius: 6, spanGaps: false,
          tension: 0, clip: 4 },
        { label: 'threshold', data: [], borderColor: colors.threshold, borderDash: [6, 4],
          borderWidth: 1, pointRadius: 0, pointHitRadius: 0 },
        // A marker at the foot of the chart for every check without a value, whose
        // tooltip gives the reason; not cut in half at the chart's edges.
        { label: 'no value', data: [], showLine: false, pointStyle: 'crossRot',
          pointRadius: 4, pointHoverRadius: 6, borderColor: colors.threshold, clip: 6 },
      ],
    },
    options: {
      animation: false,
      maintainAspectRatio: false,
      interaction: { mode: 'nearest', intersect: false },
      scales: {
        x: { type: 'linear',
             ticks: { maxTicksLimit: 5, callback: (value) => tickLabel(value, card) } },
        y: { beginAtZero: true, ticks: { maxTicksLimit: 5 } },
      },
      plugins: {
        legend: { display: false },
        reachedShading: { periods: [] },
        tooltip: {
          callbacks: {
            title: (items) => (items.length ? formatMoment(items[0].parsed.x / 1000, card) : ''),
            label: (item) => {
              if (item.dataset.label === 'no value') {
                // The tooltip cannot leave the canvas: a long reason goes on several lines.
                return wrapWords('no value: ' + item.raw.reason,
                  Math.max(20, Math.floor((item.chart.width - 40) / 7)));
              }
              return item.dataset.label + ': ' + withUnit(item.parsed.y, card.unit);
            },
          },
        },
      },
    },
    plugins: [reachedShading],
  });
}

function groupElement(title) {
  const id = 'group-' + title;
  for (const section of document.querySelectorAll('section.group')) {
    if (section.dataset.object === title) {
      return section.querySelector('.cards');
    }
  }
  const section = document.createElement('section');
  section.className = 'group';
  section.dataset.object = title;
  section.id = id;
  const heading = document.createElement('h2');
  heading.textContent = title;
  const cards = document.createElement('div');
  cards.className = 'cards';
  section.append(heading, cards);
  document.getElementById('groups').append(section);
  return cards;
}

function makeCard(rule) {
  const element = document.createElement('article');
  element.className = 'card';
  element.dataset.rule = ruleName(rule);
  element.innerHTML =
    '<div class="head"><span class="title"></span><span class="state"></span></div>' +
    '<div class="rule-name"></div>' +
    '<div class="figures"><span class="latest-value"></span><span class="threshold"></span></div>' +
    '<div class="reason"></div>' +
    '<div class="chart"><canvas></canvas></div>';
  element.querySelector('.title').textContent =
    rule.resource + (rule.level !== undefined ? ' · level ' + rule.level : '');
  element.querySelector('.rule-name').textContent = 'rule ' + ruleName(rule);
  groupElement(objectTitle(rule)).append(element);
  const card = { element, unit: rule.unit || '', stepMs: 5000 };
  // Without the chart library (Debian's libjs-chart.js) the cards still show the figures.
  if (typeof Chart === 'undefined') {
    card.chart = null;
    element.querySelector('.chart').textContent = 'no chart: the chart library is not installed';
  } else {
    card.chart = makeChart(element.querySelector('canvas'), card);
  }
  return card;
}

function updateCard(card, rule, interval) {
  card.unit = rule.unit || '';
  card.stepMs = (rule.min_check > 0 ? rule.min_check : interval > 0 ? interval : 5) * 1000;
  const value = card.element.querySelector('.latest-value');
  const hasValue = rule.value !== null && rule.value !== undefined;
  value.textContent = hasValue ? withUnit(rule.value, card.unit) : 'no value';
  value.dataset.value = hasValue ? String(rule.value) : '';
  card.element.querySelector('.threshold').textContent =
    'threshold ' + withUnit(rule.threshold, card.unit);
  const state = stateOf(rule);
  const badge = card.element.querySelector('.state');
  badge.textContent = state.text;
  badge.className = 'state ' + state.cls;
  card.element.querySelector('.reason').textContent = reasonOf(rule);
  card.threshold = rule.threshold;
}

function drawHistory(card, history) {
  card.element.dataset.points = String(history.points.length);
  if (!card.chart) {
    return;
  }
  const values = [];
  const gaps = [];
  for (const point of history.points) {
    values.push({ x: point.time * 1000, y: point.value });
    // A check without a value is a marker with its reason; a step that the history on
    // disk knows nothing of (the monitor stopped) is only a gap in the line.
    if (point.value === null && (point.reason || !history.step)) {
      gaps.push({ x: point.time * 1000, y: 0, reason: point.reason || 'no value' });
    }
  }
  const last = history.to !== undefined ? history.to * 1000
    : history.points.length ? history.points[history.points.length - 1].time * 1000 : Date.now();
  // The whole range chosen, at least one check wide, so that a rule with a single check so
  // far has an axis, its threshold line and its point.
  const first = Math.min(history.from !== undefined ? history.from * 1000 : last,
    history.points.length ? history.points[0].time * 1000 : last, last - card.stepMs);
  const [valueSet, thresholdSet, gapSet] = card.chart.data.datasets;
  valueSet.data = values;
  thresholdSet.data = [{ x: first, y: card.threshold }, { x: last, y: card.threshold }];
  gapSet.data = gaps;
  const periods = shadedPeriods(history, card.stepMs);
  card.chart.options.plugins.reachedShading.periods = periods;
  card.element.dataset.periods = String(periods.length);
  card.element.dataset.range = String(page.rangeSeconds);
  card.spanMs = last - first;
  card.chart.options.scales.x.min = first;
  card.chart.options.scales.x.max = last;
  card.chart.update();
}

function updateHeader(document_) {
  const monitor = document_.monitor || {};
  const service = document.getElementById('service-state');
  service.textContent = monitor.resource_monitor_answers
    ? 'resource monitor: answering' : 'resource monitor: not answering';
  service.className = 'pill ' + (monitor.resource_monitor_answers ? 'ok' : 'bad');
  const round = document.getElementById('round-state');
  round.textContent = 'last round ' + formatTime(monitor.round_started) + ', ' +
    formatNumber(monitor.round_duration) + ' s, every ' + formatNumber(monitor.interval) + ' s';
  round.className = 'pill';
}

async function refresh() {
  const document_ = await getJson('/api/v1/rules');
  const monitor = document_.monitor || {};
  // Asked a few times per interval, so that a new round shows within a second of its end
  // rather than up to a whole interval later; only a new round costs the histories.
  if (monitor.interval > 0) {
    page.intervalMs = Math.min(1000, Math.max(250, monitor.interval * 250));
  }
  updateHeader(document_);
  if (monitor.round_started === page.lastRound) {
    return;
  }
  page.lastRound = monitor.round_started;
  const loading = document.getElementById('loading');
  if (loading) {
    loading.remove();
  }
  const seen = new Set();
  const histories = [];
  for (const rule of document_.rules) {
    const name = ruleName(rule);
    seen.add(name);
    let card = page.cards.get(name);
    if (!card) {
      card = makeCard(rule);
      page.cards.set(name, card);
    }
    updateCard(card, rule, monitor.interval);
    const to = Date.now() / 1000;
    histories.push(getJson('/api/v1/history?rule=' + encodeURIComponent(name) +
      '&from=' + (to - page.rangeSeconds).toFixed(3) + '&to=' + to.toFixed(3))
      .then((history) => drawHistory(card, history))
      .catch(() => {}));  // a rule removed meanwhile has no history: its card goes below
  }
  for (const [name, card] of page.cards) {
    if (!seen.has(name)) {
      if (card.chart) {
        card.chart.destroy();
      }
      card.element.remove();
      page.cards.delete(name);
    }
  }
  for (const section of document.querySelectorAll('section.group')) {
    const count = section.querySelectorAll('.card').length;
    if (count === 0) {
      section.remove();
    } else {
      // Small groups share a row on a wide screen; the style sizes each by its cards.
      section.style.setProperty('--cards', String(count));
    }
  }
  await Promise.all(histories);
  page.rounds += 1;
  document.body.dataset.rounds = String(page.rounds);
  document.body.dataset.round = String(monitor.round_started);
  document.body.dataset.range = String(page.rangeSeconds);
}

// One range for every chart at once; the charts are drawn anew at the next look.
for (const button of document.querySelectorAll('.range button')) {
  button.addEventListener('click', () => {
    page.rangeSeconds = Number(button.dataset.seconds);
    for (const other of document.querySelectorAll('.range button')) {
      other.setAttribute('aria-pressed', String(other === button));
    }
    page.lastRound = null;
  });
}

async function loop() {
  try {
    await refresh();
  } catch (error) {
    // 503: the monitor runs, and its first round is not done yet.
    const round = document.getElementById('round-state');
    round.textContent = error.status === 503 ? 'first round under way' : 'monitor not answering';
    round.className = error.status === 503 ? 'pill' : 'pill bad';
  }
  setTimeout(loop, page.intervalMs);
}

loop();
