#include "calendar/zone.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "calendar/tzdata.h"
#include "calendar/tzif.h"

namespace tess {

int64_t daysFromCivil(int64_t y, int m, int d) {
    // Carry months outside 1-12 into the year first, then count from March so leap days fall last.
    int64_t mm = m - 1;
    y += floorDiv64(mm, 12);
    mm -= floorDiv64(mm, 12) * 12;
    int64_t month = mm + 1;
    y -= month <= 2;
    const int64_t era = floorDiv64(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t mp = (month + 9) % 12;
    const int64_t doy = (153 * mp + 2) / 5;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + (d - 1);
}

CivilDate civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = floorDiv64(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

int weekdayOfDays(int64_t days) {
    int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
    return int(w < 0 ? w + 7 : w);
}

int daysInMonth(int64_t year, int month) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    if (month != 2) return lengths[month - 1];
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
}

Zone Zone::fixed(int32_t offset) {
    Zone z;
    z.fixed_ = offset;
    return z;
}

// One per name of the embedded table, parsed on the first load of that name and never freed: copies of
// a Zone live in objects that outlast static destructors.
struct Zone::Data {
    std::once_flag once;
    std::string_view name;
    std::optional<Tzif> tzif;
    std::string ownName;  // the name of a Zone::own, which name views
};

Zone Zone::own(std::string name, Tzif changes) {
    auto d = std::make_shared<Data>();
    d->ownName = std::move(name);
    d->name = d->ownName;
    d->tzif = std::move(changes);
    Zone z;
    z.tz_ = d.get();
    z.own_ = std::move(d);
    return z;
}

std::optional<Zone> Zone::load(std::string_view name) {
    auto files = tzdata::files();
    auto it = std::lower_bound(files.begin(), files.end(), name,
                               [](const tzdata::File& f, std::string_view n) { return f.name < n; });
    if (it == files.end() || it->name != name) return std::nullopt;
    static Data* const all = new Data[files.size()];
    Data& d = all[it - files.begin()];
    std::call_once(d.once, [&] {
        d.name = it->name;
        // A table that does not parse is no zone, as an unknown name is.
        if (auto tzif = Tzif::parse(it->bytes)) d.tzif = std::move(*tzif);
    });
    if (!d.tzif) return std::nullopt;
    Zone z;
    z.tz_ = &d;
    return z;
}

namespace {
// No calendar reaches this far (about 35 million years), and the rules' arithmetic stays clear of overflow.
constexpr int64_t kFar = int64_t(1) << 50;
}  // namespace

int32_t Zone::offsetAt(int64_t instant) const {
    if (!tz_) return fixed_;
    if (instant > kFar || instant < -kFar) return 0;
    return tz_->tzif->offsetAt(instant);
}

int64_t Zone::instant(int64_t local) const {
    if (!tz_) return local - fixed_;
    if (local > kFar || local < -kFar) return local;
    return tz_->tzif->instant(local);
}

Timestamp Zone::show(int64_t instant) const {
    Timestamp t;
    t.sec = instant;
    t.offset = offsetAt(instant);
    return t;
}

std::string Zone::name() const {
    if (tz_) return std::string(tz_->name);
    if (fixed_ == 0) return "UTC";
    int off = fixed_ < 0 ? -fixed_ : fixed_;
    char buf[32];
    std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d", fixed_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    return buf;
}

Zone localZone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view name = tz;
        if (name.front() == ':') name.remove_prefix(1);
        if (auto z = Zone::load(name)) return *z;
    }
    static const std::optional<Zone> system = Zone::load(systemZoneName());
    return system ? *system : Zone{};
}

Timestamp localTime(int64_t year, int month, int day, int hour, int minute, int second) {
    Zone z = localZone();
    return z.show(z.instant(localSeconds(year, month, day, hour, minute, second)));
}

CivilTime civilIn(const Zone& zone, int64_t instant) {
    int64_t l = zone.local(instant);
    int64_t days = floorDiv64(l, 86400);
    int64_t rest = l - days * 86400;
    CivilDate d = civilFromDays(days);
    return {int(d.year), d.month, d.day, int(rest / 3600), int(rest / 60 % 60), int(rest % 60)};
}

}  // namespace tess
