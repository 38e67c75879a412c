"""What the end-to-end tests (tests/e2e), the soak (tests/soak) and the bench (bench/) share,
written once. Put tests/ on the Python path (CTest does) and import the modules by name:

- support.node: the binaries (NODE, DRIVER, HEALTHCHECK, PREPARE_STATE, VERSION, WRAPPED),
  `command(binary, *args)`, the one place where a command line that runs one of them is
  formed, `shell` for the same in a script, `fake_clock`, the environment that sets a
  program's wall clock elsewhere (libfaketime), and `leaks`, the search for a private key
  where it must not be.
- support.process: `LineReader`, the reader of a process's standard error (line by line as
  it comes, with the time each line came); `Proc`, a long-running process read that way;
  `run`, a process run to its end; `strip_time` for the log's time prefix.
- support.cases: `NodeCase`, the base of every test that runs the node or the driver, which
  checks after each test that no private key leaked; `RelayCase`, the same with a test relay;
  `TLSCase`, the same with a CA, a server certificate and stand-in roots for the class;
  `clean_env`, this environment without proxy or CA variables.
- support.relay: `TestRelay`, a real HTTP(S) relay on 127.0.0.1 whose answers a test can
  script (`Reply`); `python3 tests/support/relay.py --serve` runs one on its own.
- support.nginx: `Nginx`, a real nginx with TLS and HTTP/2, and its access log.
- support.certs: certificate authorities and server certificates, bundles (made, and
  replaced as a package does) and hashed folders of trusted roots, and `with_roots`, which runs a command with a folder of roots in
  place of the system's.
- support.ports: free ports, and starting a server on them until no other process took one.
- support.h2_early: `EarlyAnswerServer`, an HTTP/2 server that answers every request before
  its body has come and then resets the stream, as servers on Go's HTTP/2 server may.
- support.kernel: `landlock_abi`, what the kernel offers the node's confinement.
- support.netns: a network of the test's own (user and network namespaces), where nftables
  drops the packets of chosen connections, as a router that forgot them would.

Only support.relay and support.certs need more than the standard library (`cryptography`).
"""
