/*
 * Defines the tables' sanitize methods with bodies that trace one message and change no row.
 * Tables such as TrackersTable also have these methods defined in source files of their own, so
 * one program can link only one of the two definitions.
 */
#include "packages/database/table.hpp"
namespace sanitize {
void ProfilesTable::sanitize() { trace("sanitizing..."); }
void ProfilesTable::_sanitize_addresses(std::string_view) {}
void TransfersTable::sanitize() { trace("sanitizing..."); }
void BootstrapTokensTable::sanitize() { trace("sanitizing..."); }
void ApiTokensTable::sanitize() { trace("sanitizing..."); }
void WebHooksTable::sanitize() { trace("sanitizing..."); }
void ClientsTable::sanitize() { trace("sanitizing..."); }
void ClientsTable::_sanitize_proxy() {}
void TrackersTable::sanitize() { trace("sanitizing..."); }
void NotificationDestinationsTable::sanitize() { trace("sanitizing..."); }
void AccessControlEntriesTable::sanitize() { trace("sanitizing..."); }
void StorageConfigsTable::sanitize() { trace("sanitizing..."); }
void AppConfigTable::sanitize() { trace("sanitizing..."); }
}
