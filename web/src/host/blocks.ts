// The blocked viewers kept in step between this computer and the address book, so that every
// computer of the account refuses the same viewers: the engine's list is merged with the book's, the
// book is saved when it gains entries and the engine is given the merged list when it lacks some. It
// runs when the book loads or changes and when the engine says its list changed.
import { mergeBlocks, readBlocks, type Block } from "./model";

export interface BlockSyncDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Whether the engine hosts here.
  hosts(): Promise<boolean>;
  // The opened book's owner text, null while none is held; whether the book is loaded here.
  owner(): string | null;
  loaded(): boolean;
  // The book's blocked list as it stands, and its replacement (settles once the book holds it; the
  // save itself goes on behind).
  book(): unknown;
  saveBook(list: Block[]): Promise<void>;
}

export class BlockSync {
  // Runs, unblocks and forgets go one after the other, so that a merge never sees an unblock half done.
  private chain: Promise<unknown> = Promise.resolve();
  private waiting: Promise<void> | null = null;

  constructor(private readonly deps: BlockSyncDeps) {}

  exclusive<T>(op: () => Promise<T>): Promise<T> {
    const r = this.chain.then(op);
    this.chain = r.catch(() => {});
    return r;
  }

  // A run asked for while one waits to start folds into that one.
  run(): Promise<void> {
    this.waiting ??= this.exclusive(() => {
      this.waiting = null;
      return this.once();
    });
    return this.waiting;
  }

  private async once(): Promise<void> {
    const owner = this.deps.owner();
    if (!owner || !this.deps.loaded() || !(await this.deps.hosts())) return;
    const engine = readBlocks(await this.deps.invoke("engine_blocks_export", { owner }));
    const m = mergeBlocks(engine, readBlocks(this.deps.book()));
    if (m.book) await this.deps.saveBook(m.merged);
    if (m.engine) await this.deps.invoke("engine_set_blocks", { owner, entries: m.merged });
  }

  // A viewer unblocked here leaves the book too, so that the next merge does not bring it back. Run
  // inside `exclusive`, together with the engine's unblock.
  async forget(id: string): Promise<void> {
    if (!this.deps.loaded()) return;
    const book = readBlocks(this.deps.book());
    const left = book.filter((b) => b.id !== id);
    if (left.length !== book.length) await this.deps.saveBook(left);
  }
}
