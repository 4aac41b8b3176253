"""Thrift servers of other libraries for interop tests and benchmarks, each run in a process
of its own:

    python peer_servers.py {thriftpy2|apache} {framed|buffered} [threaded|pool]

prints the port it listens on (127.0.0.1) on its first line and serves until killed. The
Apache Thrift server uses no generated code: its processor and structs are written here by
hand with the library's thrift_spec tables."""
import os
import subprocess
import sys
import time

IDL = """
exception NotFound { 1: string key }
struct P { 1: i32 x, 2: string s }
service Calc {
  i32 add(1: i32 a, 2: i32 b),
  P echo(1: P p),
  void nothing(),
  oneway void ping(1: i32 n),
  string find(1: string key) throws (1: NotFound nf),
  list<i32> rev(1: list<i32> xs),
  map<string, i32> counts(1: map<string, i32> m),
  double half(1: double d),
  i64 big(1: i64 v),
  bool neg(1: bool b),
  binary raw(1: binary b),
  i32 last_ping(),
}
"""


class Handler:
    """The same answers from every peer; `struct` builds a P of the peer's library."""

    def __init__(self, make_p, not_found):
        self.make_p, self.not_found, self.pinged = make_p, not_found, -1

    def add(self, a, b):
        return a + b

    def echo(self, p):
        return self.make_p(x=p.x + 1, s=p.s.upper())

    def nothing(self):
        return None

    def ping(self, n):
        self.pinged = n

    def find(self, key):
        if key == "missing":
            raise self.not_found(key=key)
        return "found " + key

    def rev(self, xs):
        return list(reversed(xs))

    def counts(self, m):
        return {k: v * 2 for k, v in m.items()}

    def half(self, d):
        return d / 2

    def big(self, v):
        return v - 1

    def neg(self, b):
        return not b

    def raw(self, b):
        return b[::-1]

    def last_ping(self):
        return self.pinged


def serve_thriftpy2(transport, port_out):
    import thriftpy2
    from thriftpy2.protocol import TBinaryProtocolFactory
    from thriftpy2.server import TThreadedServer
    from thriftpy2.thrift import TProcessor
    from thriftpy2.transport import TBufferedTransportFactory, TFramedTransportFactory, TServerSocket

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_peer_calc.thrift")
    with open(path, "w") as f:
        f.write(IDL)
    mod = thriftpy2.load(path, module_name="calc_thrift")
    handler = Handler(mod.P, mod.NotFound)
    sock = TServerSocket(host="127.0.0.1", port=0)
    factory = TFramedTransportFactory() if transport == "framed" else TBufferedTransportFactory()
    server = TThreadedServer(TProcessor(mod.Calc, handler), sock, iprot_factory=TBinaryProtocolFactory(),
                             itrans_factory=factory)
    sock.listen()
    port_out(sock.sock.getsockname()[1])
    server.trans.listen = lambda: None  # already listening
    server.serve()


def serve_apache(transport, port_out, kind="threaded"):
    from thrift.protocol.TBinaryProtocol import TBinaryProtocolFactory
    from thrift.server import TServer
    from thrift.Thrift import TApplicationException, TException, TMessageType, TType
    from thrift.transport import TSocket, TTransport

    def make_class(name, fields, base=object):
        field_table = [None] * (max((f[0] for f in fields), default=0) + 1)
        for fid, fname, ttype, args in fields:
            field_table[fid] = (fid, ttype, fname, args, None)

        def __init__(self, **kw):
            for f in fields:
                setattr(self, f[1], kw.get(f[1]))

        def read(self, iprot):
            iprot.readStruct(self, self.thrift_spec)

        def write(self, oprot):
            oprot.writeStruct(self, self.thrift_spec)

        return type(name, (base,), {"__init__": __init__, "read": read, "write": write,
                                    "thrift_spec": tuple(field_table)})

    S, U8 = TType.STRING, "UTF8"
    P = make_class("P", [(1, "x", TType.I32, None), (2, "s", S, U8)])
    NotFound = make_class("NotFound", [(1, "key", S, U8)], TException)
    ST = (TType.STRUCT, [P, P.thrift_spec])
    # method -> (argument fields, success field or None, exception fields, oneway)
    methods = {
        "add": ([(1, "a", TType.I32, None), (2, "b", TType.I32, None)], (TType.I32, None), [], False),
        "echo": ([(1, "p", TType.STRUCT, ST[1])], (TType.STRUCT, ST[1]), [], False),
        "nothing": ([], None, [], False),
        "ping": ([(1, "n", TType.I32, None)], None, [], True),
        "find": ([(1, "key", S, U8)], (S, U8), [(1, "nf", TType.STRUCT, [NotFound, NotFound.thrift_spec])], False),
        "rev": ([(1, "xs", TType.LIST, (TType.I32, None, False))], (TType.LIST, (TType.I32, None, False)), [], False),
        "counts": ([(1, "m", TType.MAP, (S, U8, TType.I32, None, False))],
                   (TType.MAP, (S, U8, TType.I32, None, False)), [], False),
        "half": ([(1, "d", TType.DOUBLE, None)], (TType.DOUBLE, None), [], False),
        "big": ([(1, "v", TType.I64, None)], (TType.I64, None), [], False),
        "neg": ([(1, "b", TType.BOOL, None)], (TType.BOOL, None), [], False),
        "raw": ([(1, "b", S, "BINARY")], (S, "BINARY"), [], False),
        "last_ping": ([], (TType.I32, None), [], False),
    }
    handler = Handler(P, NotFound)
    tables = {}
    for name, (args, success, excs, oneway) in methods.items():
        Args = make_class(name + "_args", args)
        result_fields = ([(0, "success", success[0], success[1])] if success else []) + excs
        Result = make_class(name + "_result", result_fields)
        tables[name] = (Args, Result, [e[1] for e in excs], oneway)

    class Processor:
        def process(self, iprot, oprot):
            name, _, seq = iprot.readMessageBegin()
            if name not in tables:
                iprot.skip(TType.STRUCT)
                iprot.readMessageEnd()
                x = TApplicationException(TApplicationException.UNKNOWN_METHOD, "Unknown function " + name)
                oprot.writeMessageBegin(name, TMessageType.EXCEPTION, seq)
                x.write(oprot)
                oprot.writeMessageEnd()
                oprot.trans.flush()
                return True
            Args, Result, exc_names, oneway = tables[name]
            args = Args()
            iprot.readStruct(args, Args.thrift_spec)
            iprot.readMessageEnd()
            result = Result()
            try:
                result.success = getattr(handler, name)(**{f[2]: getattr(args, f[2]) for f in Args.thrift_spec if f})
            except NotFound as e:
                result.nf = e
            if oneway:
                return True
            oprot.writeMessageBegin(name, TMessageType.REPLY, seq)
            oprot.writeStruct(result, Result.thrift_spec)
            oprot.writeMessageEnd()
            oprot.trans.flush()
            return True

    sock = TSocket.TServerSocket(host="127.0.0.1", port=0)
    factory = TTransport.TFramedTransportFactory() if transport == "framed" else TTransport.TBufferedTransportFactory()
    cls = TServer.TThreadPoolServer if kind == "pool" else TServer.TThreadedServer
    server = cls(Processor(), sock, factory, TBinaryProtocolFactory())
    if kind == "pool":
        server.setNumThreads(64)
    server.daemon = True
    sock.listen()
    port_out(sock.handle.getsockname()[1])
    sock.listen = lambda: None
    server.serve()


class PeerProcess:
    """Starts one peer server process; `port` is where it listens. Killed on close."""

    def __init__(self, library, transport, kind="threaded"):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), library, transport, kind],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(10)
            raise RuntimeError(f"{library} peer server did not start")
        self.port = int(line)

    def close(self):
        self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    library, transport = sys.argv[1], sys.argv[2]
    kind = sys.argv[3] if len(sys.argv) > 3 else "threaded"

    def announce(port):
        print(port, flush=True)

    if library == "thriftpy2":
        serve_thriftpy2(transport, announce)
    else:
        serve_apache(transport, announce, kind)
