// The monitor's page: one chart per rule, grouped by object, redrawn after every round
// from /api/v1/rules and /api/v1/history. Everything comes from the monitor itself.
'use strict';

const page = {
  rounds: 0,        // rounds seen since the page loaded
  lastRound: null,  // the last round's start, to tell a new round from the same one
  cards: new Map(), // rule name -> {element, chart, ...}
  intervalMs: 1000,  // between two looks at /api/v1/rules
  rangeSeconds: 3600, // how far back every chart reaches: the range chosen in the header
  roundEnded: null, // when the last round seen ended, seconds since the epoch
  order: 0,         // how many cards and groups were made, to keep the file's order
};

const defaultTitle = 'Performance events';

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

// A measured value to three significant digits, so that every card reads alike ("6.17",
// "9.00", "0.0183"); from 1000 on, the whole number.
function formatNumber(value) {
  if (value === 0 || !Number.isFinite(value)) {
    return String(value);
  }
  return Math.abs(value) >= 1000 ? String(Math.round(value)) : value.toPrecision(3);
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

// A time of the monitor's own settings ("every 5 s"), as it was given.
function formatSeconds(seconds) {
  return String(Number(Number(seconds).toFixed(3)));
}

// A threshold is a whole number, as the rule stores it.
function thresholdText(threshold, unit) {
  return String(threshold) + (unit ? ' ' + unit : '');
}

function hasValue(rule) {
  return rule.value !== null && rule.value !== undefined;
}

// Measured, and without a value: what the reason says.
function lacksValue(rule) {
  return !hasValue(rule) && Boolean(rule.reason_text || rule.reason || rule.problem);
}

function isReached(rule) {
  return rule.state === 'reached' || (rule.state === undefined && rule.reached === true);
}

// Where a card stands on the page: reached first, then without a value, then the rest.
function rankOf(rule) {
  return isReached(rule) ? 0 : lacksValue(rule) ? 1 : 2;
}

function objectTitle(rule) {
  return rule.object ? rule.kind + ' ' + rule.object : rule.kind;
}

// A group's heading: a service's display name, where it has one of its own, before the
// kind and name that the rules use.
function groupHeading(rule) {
  const title = objectTitle(rule);
  return rule.display_name && rule.display_name !== rule.object
    ? rule.display_name + ' (' + title + ')' : title;
}

function reasonOf(rule) {
  if (rule.value !== null && rule.value !== undefined) {
    return '';
  }
  // The sentence when the record has one beside the short cause.
  return rule.reason_text || rule.reason || rule.problem || rule.error || 'no value';
}

function stateOf(rule) {
  // A reached rule stays reached across a gap in its values; any other without a value
  // says so, in a badge of its own.
  if (!isReached(rule) && lacksValue(rule)) {
    return { text: 'no value', cls: 'novalue' };
  }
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

// A threshold far above every value is drawn at the top edge, with its value written
// beside an arrow, so that the scale is the values' own and a small use is not a flat line
// on 0.
const thresholdAtEdge = {
  id: 'thresholdAtEdge',
  afterDatasetsDraw(chart, args, options) {
    if (!options.text) {
      return;
    }
    const { ctx, chartArea } = chart;
    ctx.save();
    ctx.fillStyle = colors.threshold;
    ctx.font = '11px system-ui, sans-serif';
    ctx.textAlign = 'right';
    ctx.textBaseline = 'top';
    ctx.fillText(options.text, chartArea.right - 2, chartArea.top + 2);
    ctx.restore();
  },
};

// How far above the largest value a threshold must lie to be drawn at the edge.
const farAbove = 4;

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
        thresholdAtEdge: { text: '' },
        tooltip: {
          callbacks: {
            title: (items) => (items.length ? formatMoment(items[0].parsed.x / 1000, card) : ''),
            label: (item) => {
              if (item.dataset.label === 'no value') {
                // The tooltip cannot leave the canvas: a long reason goes on several lines.
                return wrapWords('no value: ' + item.raw.reason,
                  Math.max(20, Math.floor((item.chart.width - 40) / 7)));
              }
              if (item.dataset.label === 'threshold') {
                return 'threshold: ' + thresholdText(card.threshold, card.unit);
              }
              return item.dataset.label + ': ' + withUnit(item.parsed.y, card.unit);
            },
          },
        },
      },
    },
    plugins: [reachedShading, thresholdAtEdge],
  });
}

function groupElement(rule) {
  const title = objectTitle(rule);
  for (const section of document.querySelectorAll('section.group')) {
    if (section.dataset.object === title) {
      return section.querySelector('.cards');
    }
  }
  const section = document.createElement('section');
  section.className = 'group';
  section.dataset.object = title;
  section.dataset.order = String(page.order++);
  section.id = 'group-' + title;
  const heading = document.createElement('h2');
  heading.textContent = groupHeading(rule);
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
    '<div class="description"></div>' +
    '<div class="rule-name"></div>' +
    '<div class="figures"><span class="latest-value"></span><span class="threshold"></span></div>' +
    '<div class="reason"></div>' +
    '<div class="chart"><canvas></canvas></div>';
  element.querySelector('.title').textContent =
    rule.resource + (rule.level !== undefined ? ' · level ' + rule.level : '');
  element.querySelector('.rule-name').textContent = 'rule ' + ruleName(rule);
  element.dataset.order = String(page.order++);
  groupElement(rule).append(element);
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
  const measured = hasValue(rule);
  value.textContent = measured ? withUnit(rule.value, card.unit)
    : lacksValue(rule) ? 'no value' : 'measuring…';
  value.dataset.value = measured ? String(rule.value) : '';
  card.element.querySelector('.threshold').textContent =
    'threshold ' + thresholdText(rule.threshold, card.unit);
  card.element.querySelector('.description').textContent = rule.hash || '';
  card.element.dataset.rank = String(rankOf(rule));
  const state = stateOf(rule);
  const badge = card.element.querySelector('.state');
  badge.textContent = state.text;
  badge.className = 'state ' + state.cls;
  card.element.querySelector('.reason').textContent = reasonOf(rule);
  card.threshold = rule.threshold;
}

function drawHistory(card, history, range) {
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
  const largest = Math.max(0, ...values.filter((v) => v.y !== null).map((v) => v.y));
  const atEdge = card.threshold > 0 && card.threshold > farAbove * largest;
  // The values' own scale, with room above the largest; the threshold on its edge.
  const top = atEdge ? (largest > 0 ? largest * 1.25 : 1) : undefined;
  card.chart.options.scales.y.max = top;
  thresholdSet.data = [{ x: first, y: atEdge ? top : card.threshold },
    { x: last, y: atEdge ? top : card.threshold }];
  card.chart.options.plugins.thresholdAtEdge.text =
    atEdge ? 'threshold ' + thresholdText(card.threshold, card.unit) + ' \u2191' : '';
  card.element.dataset.thresholdAtEdge = atEdge ? '1' : '0';
  gapSet.data = gaps;
  const periods = shadedPeriods(history, card.stepMs);
  card.chart.options.plugins.reachedShading.periods = periods;
  card.element.dataset.periods = String(periods.length);
  card.element.dataset.range = String(range);
  card.spanMs = last - first;
  card.chart.options.scales.x.min = first;
  card.chart.options.scales.x.max = last;
  card.chart.update();
}

// "12:00:05 · 3 s ago": the last round's end and its age, which grows while the monitor
// does not answer.
function roundText() {
  if (page.roundEnded === null) {
    return 'last round: …';
  }
  const age = Math.max(0, Math.round(Date.now() / 1000 - page.roundEnded));
  return 'last round ' + formatTime(page.roundEnded) + ' \u00b7 ' + age + ' s ago';
}

function setPill(id, text, cls) {
  const pill = document.getElementById(id);
  pill.textContent = text;
  pill.className = 'pill' + (cls ? ' ' + cls : '');
}

// The appliance, what its rules say at a glance, and the monitor's and the resource-
// monitoring service's state; the tab's title carries the count and the name.
function updateHeader(document_) {
  const monitor = document_.monitor || {};
  const name = monitor.appliance || defaultTitle;
  const rules = document_.rules || [];
  const reached = rules.filter(isReached).length;
  const lacking = rules.filter(lacksValue).length;
  document.getElementById('appliance').textContent = name;
  const summary = document.getElementById('summary');
  summary.textContent = reached + ' of ' + rules.length + ' reached, ' + lacking +
    ' without a value';
  summary.className = reached > 0 ? 'reached' : lacking > 0 ? 'lacking' : '';
  document.title = reached + ' of ' + rules.length + ' reached \u00b7 ' + name;
  setPill('monitor-state', 'monitor running', 'ok');
  setPill('service-state', monitor.resource_monitor_answers
    ? 'resource monitor: answering' : 'resource monitor: not answering',
  monitor.resource_monitor_answers ? 'ok' : 'bad');
  page.roundEnded = monitor.round_started + monitor.round_duration;
  setPill('round-state', roundText() + ', every ' + formatSeconds(monitor.interval) + ' s', '');
  document.body.classList.remove('stale');
  delete document.body.dataset.stale;
}

// The monitor stopped answering: its last figures stay, dimmed, with their age.
function showStale() {
  document.body.classList.add('stale');
  document.body.dataset.stale = '1';
  setPill('monitor-state', 'monitor not answering', 'bad');
  setPill('round-state', roundText(), 'bad');
}

// Reached cards first, then those without a value, then the rest, each in the order in
// which the monitor lists them; and the groups in the order of their first card.
function orderCards() {
  const byRank = (a, b) => Number(a.dataset.rank) - Number(b.dataset.rank) ||
    Number(a.dataset.order) - Number(b.dataset.order);
  const sections = [...document.querySelectorAll('section.group')];
  for (const section of sections) {
    const cards = section.querySelector('.cards');
    const sorted = [...cards.children].sort(byRank);
    sorted.forEach((card) => cards.append(card));
    section.dataset.rank = sorted.length ? sorted[0].dataset.rank : '2';
  }
  const groups = document.getElementById('groups');
  sections.sort(byRank).forEach((section) => groups.append(section));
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
  document.getElementById('empty').hidden = document_.rules.length > 0;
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
    const range = page.rangeSeconds;
    histories.push(getJson('/api/v1/history?rule=' + encodeURIComponent(name) +
      '&from=' + (to - range).toFixed(3) + '&to=' + to.toFixed(3))
      // An answer for a range chosen before the last choice is not drawn: the next look
      // asks again.
      .then((history) => (range === page.rangeSeconds ? drawHistory(card, history, range) : null))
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
  orderCards();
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
    if (error.status === 503) {
      setPill('round-state', 'first round under way', '');
    } else {
      showStale();
    }
  }
  setTimeout(loop, page.intervalMs);
}

loop();
