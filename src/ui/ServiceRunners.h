#pragma once

#include "backup/SyncService.h"
#include "reports/ReportService.h"

#include <functional>

namespace vendaro {

// What the controller needs of the two services, so that run coordination can be driven by
// outcomes in tests. The agent hands it the real services through the
// runners below. Main queue only.
class BackupRunner {
public:
    virtual ~BackupRunner() = default;
    virtual void sync(std::function<void(SyncOutcome)> completion) = 0;
    virtual bool isRunning() const = 0;
};

class ReportRunner {
public:
    virtual ~ReportRunner() = default;
    virtual void run(ReportActivity activity, std::function<void(ReportOutcome)> completion) = 0;
    virtual ReportActivity activity() const = 0;
};

// The real services behind those interfaces.
class SyncServiceRunner final : public BackupRunner {
public:
    explicit SyncServiceRunner(SyncService& service) : service_(service) {}
    void sync(std::function<void(SyncOutcome)> completion) override { service_.sync(std::move(completion)); }
    bool isRunning() const override { return service_.isRunning(); }

private:
    SyncService& service_;
};

class ReportServiceRunner final : public ReportRunner {
public:
    explicit ReportServiceRunner(ReportService& service) : service_(service) {}
    void run(ReportActivity activity, std::function<void(ReportOutcome)> completion) override {
        service_.run(activity, std::move(completion));
    }
    ReportActivity activity() const override { return service_.activity(); }

private:
    ReportService& service_;
};

} // namespace vendaro
