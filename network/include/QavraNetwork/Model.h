/*
 * Holds the records that travel between the library's public functions and their callers: answers
 * such as releases, signups and workouts, and requests such as firmware queries and event
 * searches. Values are set in the constructors without any check, and then read through getters;
 * only the event searches hand out a reference that can be written through. Dates stay the text
 * they were given, except a workout's scheduled date, which is a time point.
 * RecoverableActivityResponse and WorkoutsFromPartner also tell whether there is real data behind
 * them, so ask that before using the rest.
 */
#pragma once
#include <json/value.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "QavraNetwork/NetworkRequestOutcome.h"
#include "activities.pb.h"

namespace qavra_network::model {

// Records that the services fill from their replies; plain values, copied freely.

class FirmwareRelease {
public:
    // The texts are copied into the record, so the arguments may die after the call. Three
    // neighbouring strings share one type, so swapping version and deviceType still compiles.
    FirmwareRelease(const std::string& version, const std::string& deviceType, const std::string& url,
                    bool mustPassThrough, const std::string& notes)
        : version(version), deviceType(deviceType), url(url), mustPassThrough(mustPassThrough), notes(notes) {}
    // Returns a reference into this record, as the other text getters here do; copy the text if it
    // must outlive the record.
    const std::string& getVersion() const { return version; }
    const std::string& getDeviceType() const { return deviceType; }
    const std::string& getUrl() const { return url; }
    bool getMustPassThrough() const { return mustPassThrough; }
    const std::string& getNotes() const { return notes; }

private:
    std::string version;
    std::string deviceType;
    std::string url;
    bool mustPassThrough;
    std::string notes;
};

class FirmwareReleaseInfo {
public:
    // Mind the order: version comes before minVersion, and mustPassThrough before isForced. Each
    // pair has one type, so the compiler accepts them swapped.
    FirmwareReleaseInfo(long long id, const std::string& countDevices, const std::string& version,
                        const std::string& minVersion, bool mustPassThrough, bool isForced, const std::string& notes,
                        const std::string& revision, const std::string& createdDate, const std::string& updatedDate,
                        const std::string& displayName)
        : id(id),
          countDevices(countDevices),
          version(version),
          minVersion(minVersion),
          mustPassThrough(mustPassThrough),
          isForced(isForced),
          notes(notes),
          revision(revision),
          createdDate(createdDate),
          updatedDate(updatedDate),
          displayName(displayName) {}
    // Not a const method, and neither are getMustPassThrough and getIsForced, so these three need
    // a record that is not const.
    long long getId() { return id; }
    const std::string& getCountDevices() const { return countDevices; }
    const std::string& getVersion() const { return version; }
    const std::string& getMinVersion() const { return minVersion; }
    bool getMustPassThrough() { return mustPassThrough; }
    bool getIsForced() { return isForced; }
    const std::string& getNotes() const { return notes; }
    const std::string& getCreatedDate() const { return createdDate; }
    const std::string& getUpdatedDate() const { return updatedDate; }
    const std::string& getDisplayName() const { return displayName; }

private:
    long long id;
    std::string countDevices;
    std::string version;
    std::string minVersion;
    bool mustPassThrough;
    bool isForced;
    std::string notes;
    std::string revision;  // kept for the service, not shown
    std::string createdDate;
    std::string updatedDate;
    std::string displayName;
};

// One device's entry in the list given to get_firmware_updates. All four constructor arguments are
// strings, so only their order tells firmware version, hardware version, type and serial apart.
class FirmwareRequest {
public:
    FirmwareRequest(const std::string& firmwareVersion, const std::string& hardwareVersion, const std::string& type,
                    const std::string& deviceSerial)
        : firmwareVersion(firmwareVersion), hardwareVersion(hardwareVersion), type(type), deviceSerial(deviceSerial) {}
    const std::string& getFirmwareVersion() const { return firmwareVersion; }
    const std::string& getHardwareVersion() const { return hardwareVersion; }
    const std::string& getType() const { return type; }
    const std::string& getDeviceSerial() const { return deviceSerial; }

private:
    std::string firmwareVersion;
    std::string hardwareVersion;
    std::string type;
    std::string deviceSerial;
};

// The answer of signup_for_event_subgroup and create_subgroup_signup. There is no default
// constructor, so the two numbers and the flag are never left unset.
class EventSignupResponse {
public:
    EventSignupResponse(bool signedUp, int signupStatus, int timeTrialSlot, const std::string& timeTrialStartTime)
        : signedUp(signedUp),
          signupStatus(signupStatus),
          timeTrialSlot(timeTrialSlot),
          timeTrialStartTime(timeTrialStartTime) {}
    bool getSignedUp() const { return signedUp; }
    int getSignupStatus() const { return signupStatus; }
    int getTimeTrialSlot() const { return timeTrialSlot; }
    const std::string& getTimeTrialStartTime() const { return timeTrialStartTime; }

private:
    bool signedUp;
    int signupStatus;
    int timeTrialSlot;
    std::string timeTrialStartTime;
};

class PlayerType {
public:
    PlayerType(long long id, const std::string& name) : id(id), name(name) {}
    long long getId() const { return id; }
    // Returns a copy, unlike most text getters in these records, so the result stays valid after
    // the record is gone.
    std::string getName() const { return name; }

private:
    long long id;
    std::string name;
};

class RecoverableActivity {
public:
    // Needed by RecoverableActivityResponse, whose empty form still contains an activity. The
    // initialisers below give that one zero ids, empty texts and false flags.
    RecoverableActivity() = default;
    RecoverableActivity(long long activityId, long long profileId, const std::string& name,
                        qavra::protobuf::Sport sport, const std::string& startDate, const std::string& endDate,
                        bool hasEndDateValue, double distanceInMeters, const std::string& lastSave, bool autoClosed)
        : activityId(activityId),
          profileId(profileId),
          name(name),
          sport(sport),
          startDate(startDate),
          endDate(endDate),
          endDateGiven(hasEndDateValue),
          distanceInMeters(distanceInMeters),
          lastSave(lastSave),
          autoClosed(autoClosed) {}
    long long getActivityId() const { return activityId; }
    long long getProfileId() const { return profileId; }
    const std::string& getName() const { return name; }
    qavra::protobuf::Sport getSport() const { return sport; }
    const std::string& getStartDate() const { return startDate; }
    const std::string& getEndDate() const { return endDate; }
    // Stored as passed in and not worked out from the text, so use this, not an empty getEndDate,
    // to learn whether an end date was given.
    bool hasEndDateValue() const { return endDateGiven; }
    double getDistanceInMeters() const { return distanceInMeters; }
    const std::string& getLastSave() const { return lastSave; }
    bool isAutoClosed() const { return autoClosed; }

private:
    long long activityId = 0;
    long long profileId = 0;
    std::string name;
    qavra::protobuf::Sport sport = static_cast<qavra::protobuf::Sport>(0);
    std::string startDate;
    std::string endDate;
    bool endDateGiven = false;
    double distanceInMeters = 0;
    std::string lastSave;
    bool autoClosed = false;
};

class RecoverableActivityResponse {
public:
    RecoverableActivityResponse() = default;
    // The only constructor that sets the present flag; being explicit, it keeps an activity from
    // turning into a response unnoticed.
    explicit RecoverableActivityResponse(const RecoverableActivity& activity) : present(true), activity(activity) {}
    bool hasActivity() const { return present; }
    // Without an activity this still returns a valid reference, but to a default record with id 0,
    // so call hasActivity first.
    const RecoverableActivity& getActivity() const { return activity; }

private:
    bool present = false;
    RecoverableActivity activity;
};

// The search criteria of get_my_events; the event feed reads "limit" and "page".
class BaseEventsSearch {
public:
    // Starts as an empty object, so a search without criteria is written as {} and not as null.
    BaseEventsSearch() : json(Json::objectValue) {}
    explicit BaseEventsSearch(Json::Value json) : json(std::move(json)) {}
    const Json::Value& getJson() const { return json; }
    // For filling in criteria in place. Reading a missing key with [] through this overload adds
    // it with a null value; the const overload adds nothing.
    Json::Value& getJson() { return json; }

private:
    Json::Value json;
};

// The search criteria of get_events, sent whole as the request body.
class EventsSearch : public BaseEventsSearch {
public:
    using BaseEventsSearch::BaseEventsSearch;
};

enum class WorkoutPartnerEnum : int32_t { OWN_WORKOUTS = 0, TRAINING_PEAKS = 1 };

// Ordering and equality differ on purpose of use: two workouts with the same date are equivalent
// to a multiset even when their ids differ. So find, count and erase by value work on the date,
// and erasing one of two workouts with the same date by value removes both; erase by iterator to
// remove one.
class Workout {
public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
    // The date is held in microseconds, so a time point of finer resolution must be cast by the
    // caller before it fits.
    Workout(const std::string& id, const std::string& name, TimePoint scheduledDate, qavra::protobuf::Sport sport)
        : id(id), name(name), scheduledDate(scheduledDate), sport(sport) {}
    const std::string& getId() const { return id; }
    const std::string& getName() const { return name; }
    TimePoint getScheduledDate() const { return scheduledDate; }
    qavra::protobuf::Sport getSport() const { return sport; }
    // Ordered by date alone, so a multiset keeps same-date workouts in insertion order.
    bool operator<(const Workout& other) const { return scheduledDate < other.scheduledDate; }
    bool operator==(const Workout& other) const {
        return id == other.id && name == other.name && scheduledDate == other.scheduledDate && sport == other.sport;
    }

private:
    std::string id;
    std::string name;
    TimePoint scheduledDate;
    qavra::protobuf::Sport sport;
};

class WorkoutsFromPartner {
public:
    // The form for a partner that answered: the outcome stays OK, even when the set is empty.
    WorkoutsFromPartner(WorkoutPartnerEnum partner, std::multiset<Workout> workouts)
        : partner(partner), workouts(std::move(workouts)) {}
    // The form for a partner without a list: the set stays empty, and the outcome tells this apart
    // from a partner that has no workouts.
    WorkoutsFromPartner(WorkoutPartnerEnum partner, NetworkRequestOutcome outcome)
        : partner(partner), outcome(outcome) {}
    WorkoutPartnerEnum getPartner() const { return partner; }
    const std::multiset<Workout>& getWorkouts() const { return workouts; }
    NetworkRequestOutcome getOutcome() const { return outcome; }

private:
    WorkoutPartnerEnum partner;
    std::multiset<Workout> workouts;
    NetworkRequestOutcome outcome = NetworkRequestOutcome::OK;
};

}  // namespace qavra_network::model
