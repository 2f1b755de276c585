#pragma once
// Routes that stand: a mount carried out is remembered as the device's
// identity and its target, and whenever the agents' reports show the device
// present but not attached there (unplugged and back, on another port, after
// a reset or a restart), the mount is carried out again, backing off while
// it keeps failing. Kept in routes.json, so they outlive the dashboard.

#include "app/mesh/mesh_state.hpp"
#include "app/mesh/route_file.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tavrix::app {

class JobDesk;
struct JobEnd;

// What the routes need of the dashboard around them.
struct RouteHooks {
  // Calls back once with the inventory document of a scan begun after the call.
  std::function<void(std::function<void(const Json& inventory)>)> next_inventory;
  // Mounts `device_id` on `target_id` as POST /mount would, checked against
  // `inventory`; answers the status of that answer.
  std::function<unsigned(const std::string& device_id, const std::string& target_id, const Json& inventory)> mount;
};

class StandingRoutes {
 public:
  // `file` is routes.json, or nothing when there is nowhere to keep it (the
  // routes then last while the dashboard runs).
  StandingRoutes(boost::asio::io_context& io, MeshState& state, JobDesk& jobs, RouteHooks hooks,
                 std::optional<std::filesystem::path> file);
  ~StandingRoutes();
  StandingRoutes(const StandingRoutes&) = delete;
  StandingRoutes& operator=(const StandingRoutes&) = delete;

  // Reads routes.json: a file that cannot be read or parsed is moved aside
  // with a WARN line, a route whose host or mechanism is gone is dropped
  // with one; either way the dashboard goes on.
  void load();

  // A carried-out mount of `device` (its view) to `target` started as job
  // `job`: when it is done it becomes the device's route, in place of any
  // route the device had. A route's own attempt counts for that route.
  void mount_started(const Json& device, const std::string& target, const std::string& mechanism,
                     std::uint64_t job);
  // The user moved the device otherwise (an unmount, a mount only recorded):
  // its route ends, whatever comes of it.
  void device_moved(const Json& device);

  // What the job desk and the agents tell, on the loop's thread.
  void job_finished(const JobEnd& end);
  void report_taken(const std::string& host_id);

  // True when `device` (its view) has a route whose first mount found it
  // shared already: the user's share, which its unmount leaves in place.
  bool shared_before(const Json& device) const;

  // DELETE /routes?device_id=ID: ends the route made for `device_id`, also
  // while the board is away, so nothing is attached when it comes back.
  // False when there is none.
  bool end_route(const std::string& device_id);

  // GET /routes: {"routes":[...]}, oldest first.
  Json document() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// routes.json in the dashboard's state folder, or nothing without a home.
std::optional<std::filesystem::path> default_route_file();

}  // namespace tavrix::app
