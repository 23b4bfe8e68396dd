// The blocked viewers kept in step between this computer and the address book, so that every
// computer of the account refuses the same viewers: the engine's list is merged with the book's, the
// book is saved when it gains entries and the engine is given the merged list when it lacks some. It
// runs when the book loads or changes and when the engine says its list changed; runs that are asked
// for while one is under way fold into one more run after it.
import { mergeBlocks, readBlocks, type Block } from "./model";

export interface BlockSyncDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Whether the engine hosts here.
  hosts(): Promise<boolean>;
  // The opened book's owner text, null while none is held; whether the book is loaded here.
  owner(): string | null;
  loaded(): boolean;
  // The book's blocked list as it stands, and its replacement (settles once saved).
  book(): unknown;
  saveBook(list: Block[]): Promise<void>;
}

export class BlockSync {
  private running: Promise<void> | null = null;
  private again = false;

  constructor(private readonly deps: BlockSyncDeps) {}

  run(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      try {
        do {
          this.again = false;
          await this.once();
        } while (this.again);
      } finally {
        this.running = null;
      }
    })();
    return this.running;
  }

  private async once(): Promise<void> {
    const owner = this.deps.owner();
    if (!owner || !this.deps.loaded() || !(await this.deps.hosts())) return;
    const engine = readBlocks(await this.deps.invoke("engine_blocks_export", { owner }));
    const m = mergeBlocks(engine, readBlocks(this.deps.book()));
    if (m.book) await this.deps.saveBook(m.merged);
    if (m.engine) await this.deps.invoke("engine_set_blocks", { owner, entries: m.merged });
  }

  // A viewer unblocked here leaves the book too, so that the next merge does not bring it back.
  async forget(id: string): Promise<void> {
    if (!this.deps.loaded()) return;
    const book = readBlocks(this.deps.book());
    const left = book.filter((b) => b.id !== id);
    if (left.length !== book.length) await this.deps.saveBook(left);
  }
}
