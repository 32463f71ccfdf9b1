#!/usr/bin/python3
"""Recurrence and text peers for the calendar tests (Debian's python3-dateutil, python3-icalendar,
python3-recurring-ical-events; run with /usr/bin/python3).

  peers.py rfc                 label<TAB>epoch seconds of the first 12 starts (dateutil), per RFC row
  peers.py random SEED N FILE  writes a random calendar to FILE; prints "uid start end" per occurrence
                               in 2026 from recurring-ical-events
  peers.py texts FILE          JSON lines of each event's decoded uid, summary, location, description
"""
import datetime as dt, itertools, json, os, random, sys
from zoneinfo import ZoneInfo

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
NY = ZoneInfo("America/New_York")


def rfc():
    from dateutil import rrule as R
    from rfc_examples import EX
    end = dt.datetime(2031, 1, 1, tzinfo=dt.timezone.utc)
    for label, ds, rule, ex in EX:
        start = dt.datetime.strptime(ds, "%Y%m%dT%H%M%S").replace(tzinfo=NY)
        try:
            rs = R.rrulestr(rule, dtstart=start, forceset=True)
            for e in ex:
                rs.exdate(dt.datetime.strptime(e, "%Y%m%dT%H%M%S").replace(tzinfo=NY))
            got = []
            for t in rs:
                if t >= end or len(got) >= 12:
                    break
                got.append(str(int(t.timestamp())))
        except Exception as e:  # a row the peer refuses
            got = ["ERR:" + type(e).__name__]
        print(label + "\t" + " ".join(got))


ZONES = ["Asia/Bangkok", "America/New_York", "Europe/London", "Australia/Sydney"]
DAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]


def random_rule(r, start):
    """A rule of the subset both sides read alike, whose own generation includes start."""
    freq = r.choice(["DAILY", "WEEKLY", "MONTHLY", "YEARLY"])
    parts = ["FREQ=" + freq]
    if r.random() < 0.5:
        parts.append("INTERVAL=%d" % r.randint(1, 4))
    wd = DAYS[start.weekday()]
    if freq == "WEEKLY" and r.random() < 0.5:
        days = sorted({wd, r.choice(DAYS)}, key=DAYS.index)
        parts.append("BYDAY=" + ",".join(days))
    elif freq == "MONTHLY" and r.random() < 0.5:
        if r.random() < 0.5:
            n = (start.day - 1) // 7 + 1
            parts.append("BYDAY=%d%s" % (n, wd))
        else:
            parts.append("BYMONTHDAY=%d" % start.day)
    elif freq == "YEARLY" and r.random() < 0.5:
        n = (start.day - 1) // 7 + 1
        parts.append("BYMONTH=%d;BYDAY=%d%s" % (start.month, n, wd))
    x = r.random()
    if x < 0.3:
        parts.append("COUNT=%d" % r.randint(1, 40))
    elif x < 0.5:
        u = start + dt.timedelta(days=r.randint(10, 900))
        parts.append("UNTIL=" + u.astimezone(dt.timezone.utc).strftime("%Y%m%dT%H%M%SZ"))
    return ";".join(parts)


def random_cal(seed, n, path):
    import icalendar, recurring_ical_events
    r = random.Random(seed)
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//peers//EN"]
    for i in range(n):
        z = r.choice(ZONES)
        start = dt.datetime(r.randint(2024, 2026), r.randint(1, 12), r.randint(1, 28), r.randint(4, 22),
                            r.choice([0, 15, 30]))
        tz = "TZID=%s:" % z
        s = start.strftime("%Y%m%dT%H%M%S")
        e = (start + dt.timedelta(minutes=r.choice([15, 30, 60, 90]))).strftime("%Y%m%dT%H%M%S")
        uid = "ev%d" % i
        lines += ["BEGIN:VEVENT", "UID:" + uid, "SUMMARY:Event %d" % i, "DTSTART;" + tz + s, "DTEND;" + tz + e]
        recurring = r.random() < 0.7
        if recurring:
            rule = random_rule(r, start)
            lines.append("RRULE:" + rule)
        lines.append("END:VEVENT")
        if recurring and r.random() < 0.3:
            # An exclusion or a moved occurrence, taken from the series' own starts.
            from dateutil import rrule as R
            aware = start.replace(tzinfo=ZoneInfo(z))
            occ = list(itertools.islice(R.rrulestr(rule, dtstart=aware), 8))
            if len(occ) > 1:
                pick = occ[r.randint(1, len(occ) - 1)].astimezone(ZoneInfo(z)).strftime("%Y%m%dT%H%M%S")
                if r.random() < 0.5:
                    lines.insert(len(lines) - 1, "EXDATE;" + tz + pick)
                else:
                    moved = (dt.datetime.strptime(pick, "%Y%m%dT%H%M%S") + dt.timedelta(hours=2)).strftime(
                        "%Y%m%dT%H%M%S")
                    lines += ["BEGIN:VEVENT", "UID:" + uid, "SUMMARY:Moved %d" % i, "RECURRENCE-ID;" + tz + pick,
                              "DTSTART;" + tz + moved, "DURATION:PT30M", "END:VEVENT"]
    lines.append("END:VCALENDAR")
    data = "\r\n".join(lines) + "\r\n"
    with open(path, "w") as f:
        f.write(data)
    cal = icalendar.Calendar.from_ical(data)
    for ev in recurring_ical_events.of(cal).between(dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc),
                                                    dt.datetime(2027, 1, 1, tzinfo=dt.timezone.utc)):
        if str(ev.get("STATUS", "")).upper() == "CANCELLED":
            continue
        s, e = ev["DTSTART"].dt, ev["DTEND"].dt
        print(str(ev["UID"]), int(s.timestamp()), int(e.timestamp()))


def texts(path):
    import icalendar
    cal = icalendar.Calendar.from_ical(open(path, "rb").read())
    for ev in cal.walk("VEVENT"):
        print(json.dumps({k: str(ev.get(k, "")).strip() for k in ("UID", "SUMMARY", "LOCATION", "DESCRIPTION")}))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "rfc":
        rfc()
    elif cmd == "random":
        random_cal(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif cmd == "texts":
        texts(sys.argv[2])
