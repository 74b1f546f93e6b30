#pragma once

// Whether balloon texts reach a desktop notification server that reads
// markup in them: on Linux, when Qt hands notifications to
// org.freedesktop.Notifications (a StatusNotifier host runs on the session
// bus); such a server renders <b>, <a>, <img> and entities in the body.
namespace orvane {

bool notifications_take_markup();

} // namespace orvane
