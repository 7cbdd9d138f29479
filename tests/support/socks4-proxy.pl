#!/usr/bin/perl
# A SOCKS 4 and 4A proxy for the tests, on Debian's IO::Socket::Socks (its server side reads
# the requests, 4A's host names included, and writes the replies); this script only relays.
#   socks4-proxy.pl PORT ALLOWED-PORTS
# Listens on 127.0.0.1:PORT; a request for a port that ALLOWED-PORTS (comma-separated
# numbers and FIRST-LAST ranges) does not hold is refused with reply 91, as is one whose
# host cannot be reached. Prints "ready" once it listens and a line per request.
use strict;
use warnings;
use IO::Select;
use IO::Socket::INET;
use IO::Socket::Socks qw(:constants $SOCKS_ERROR);

$| = 1;
my ($port, $allowed) = @ARGV;
die "usage: $0 PORT ALLOWED-PORTS\n" unless defined $allowed;
my %allow;
for my $part (split /,/, $allowed) {
    my ($first, $last) = split /-/, $part;
    $last //= $first;
    $allow{$_} = 1 for $first .. $last;
}

my $server = IO::Socket::Socks->new(
    ProxyAddr => '127.0.0.1', ProxyPort => $port, Listen => 16,
    SocksVersion => 4, SocksResolve => 1, ReuseAddr => 1)
    or die "cannot listen: $SOCKS_ERROR\n";
print "ready\n";
$SIG{CHLD} = 'IGNORE';

while (1) {
    my $client = $server->accept() or next;
    my $pid = fork();
    if (!defined $pid || $pid) {
        close $client;
        next;
    }
    close $server;
    serve($client);
    exit 0;
}

sub serve {
    my ($client) = @_;
    my ($command, $host, $to) = @{ $client->command() // [] };
    return unless defined $command && $command == CMD_CONNECT;
    my $target = $allow{$to} ? IO::Socket::INET->new(PeerAddr => $host, PeerPort => $to) : undef;
    print "request $host:$to ", ($target ? "granted" : "refused"), "\n";
    unless ($target) {
        $client->command_reply(REQUEST_FAILED, $host, $to);
        return;
    }
    $client->command_reply(REQUEST_GRANTED, $target->sockhost, $target->sockport);
    relay($client, $target);
}

sub relay {
    my ($a, $b) = @_;
    my $select = IO::Select->new($a, $b);
    while (1) {
        for my $from ($select->can_read()) {
            my $to = $from == $a ? $b : $a;
            my $n = sysread($from, my $buffer, 65536);
            return unless $n;
            my $off = 0;
            while ($off < $n) {
                my $w = syswrite($to, $buffer, $n - $off, $off);
                return unless defined $w;
                $off += $w;
            }
        }
    }
}
