# Sourced by the test scripts that need a private D-Bus session bus.
#
# start_session_bus <folder>: starts a session bus listening in <folder>
# that knows no services to start (nothing answers unless a test starts
# it), exports DBUS_SESSION_BUS_ADDRESS and sets bus_pid; the caller ends it
# by that PID. Returns 1 when the bus did not come up.
start_session_bus() {
    local dir=$1
    cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile 2>"$dir/bus.log" &
    bus_pid=$!
    local tries=0
    until [[ -S $dir/bus ]]; do
        ((tries++ < 100)) || return 1
        sleep 0.1
    done
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
}
